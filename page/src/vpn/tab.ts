import { reactive } from 'vue';
import { invokeCommand } from '../shell/bridge';
import { errorText } from '../shell/errors';
import { openExternal } from '../shell/external';
import { registerThisDevice } from '../shell/registration';
import type { Scope } from '../shell/scope';
import { SessionKey, StorageKey, local, session } from '../shell/storage';
import { UsageEvent, trackEvent } from '../shell/usage';
import { type ExhaustedKind, isExpired, remainingTraffic } from './account';
import { homepageUrl, loadTabConfig } from './appConfig';
import { type Message, knownErrorKey, nodeErrorKey } from './nodeErrors';
import { createNodes } from './nodes';
import { type NodeRecord, type UserRecord, jsonValue, nodeSummary } from './records';

export type ProxyMode = 'smart1' | 'smart2';

/** Work the tab starts once its sequence is done, none awaiting another. */
export type StartTask = () => Promise<void>;

/** The state and actions of one VPN tab instance; `scope` ends with the tab. */
export function createVpnTab(scope: Scope, now: () => number = Date.now) {
  const state = reactive({
    user: null as UserRecord | null,
    currentNode: null as NodeRecord | null,
    nodeError: null as Message | null,
    connected: false,
    mode: 'smart1' as ProxyMode,
    busy: false,
    connectError: null as Message | null,
    announcements: [] as string[],
    telegram: '',
    dialog: { open: false, kind: 'traffic' as ExhaustedKind },
  });
  const nodes = createNodes(scope, () => state.user?.token || undefined);
  const wait = <T>(work: Promise<T>) => scope.pending(work);

  async function readUser(): Promise<UserRecord | null> {
    try {
      state.user = await wait(invokeCommand<UserRecord>('get_user_info'));
    } catch (error) {
      console.error('获取用户信息失败:', error);
    }
    return state.user;
  }

  async function readCurrentNode() {
    state.nodeError = null;
    try {
      state.currentNode = await wait(invokeCommand<NodeRecord>('get_node_information'));
    } catch (error) {
      state.nodeError = { key: nodeErrorKey(errorText(error), 'home:errors.fetchNodeFailed') };
    }
  }

  async function checkStatus() {
    try {
      const status = await wait(invokeCommand<{ connected?: boolean }>('vpn_status'));
      state.connected = status?.connected === true;
    } catch (error) {
      console.error('检查VPN状态失败:', error);
    }
  }

  async function registerDevice() {
    if (!state.user?.token && !local.get(StorageKey.JWT)) return;
    await registerThisDevice();
  }

  /** Each start of the tab. `more` joins the unawaited work at the end. */
  async function start(more: StartTask[] = []) {
    trackEvent(UsageEvent.PAGE_HOME);
    void wait(loadTabConfig()).then((config) => {
      if (!config) return;
      state.announcements = config.announcements;
      state.telegram = config.telegram;
    });
    await readUser();
    await readCurrentNode();
    if (session.get(SessionKey.NODES_PREFETCHED) === null) {
      await nodes.loadList({ speedTest: true, token: state.user?.token || undefined });
      session.set(SessionKey.NODES_PREFETCHED, '1');
    }
    for (const task of [checkStatus, registerDevice, ...more]) void task();
  }

  async function fastestNode(): Promise<NodeRecord | null> {
    try {
      const reply = jsonValue(await wait(invokeCommand('speed_fastest'))) as {
        data?: { result?: { server_addr?: unknown } };
      } | null;
      const address = reply?.data?.result?.server_addr;
      if (typeof address !== 'string' || !address) return null;
      if (nodes.state.list.length === 0) await nodes.loadList();
      return nodes.state.list.find((node) => `${node.domain}:${node.port}` === address || node.domain === address) ?? null;
    } catch {
      console.log('获取最快节点失败，fallback 到后端分配');
      return null;
    }
  }

  async function chooseNode(): Promise<NodeRecord> {
    if (nodes.state.selected) return nodes.state.selected;
    if (nodes.smart.value) {
      trackEvent(UsageEvent.ACTION_SMART_MATCH, nodes.smartMatchEvent());
      return nodes.smart.value.node;
    }
    const fastest = await fastestNode();
    if (fastest) return fastest;
    return await wait(invokeCommand<NodeRecord>('get_node_information'));
  }

  /** Homepage after a connect; its failures only log, the tunnel stays up. */
  async function openHomepage() {
    try {
      const url = await wait(homepageUrl());
      if (url) await openExternal(url, '打开首页失败:');
    } catch (error) {
      console.error('打开首页失败:', error);
    }
  }

  function blockedByAccount(user: UserRecord | null): boolean {
    if (!user) return false;
    if (isExpired(user, now())) {
      state.dialog = { open: true, kind: 'expired' };
      return true;
    }
    if (remainingTraffic(user) <= 0) {
      state.dialog = { open: true, kind: 'traffic' };
      return true;
    }
    return false;
  }

  async function connect(force: boolean) {
    if (!force && blockedByAccount(state.user ?? (await readUser()))) return;
    state.nodeError = null;
    try {
      const node = await chooseNode();
      state.currentNode = node;
      const fresh = await wait(invokeCommand<UserRecord>('get_user_info'));
      const params = {
        domain: node.domain,
        port: String(node.port),
        group_name: node.group_name,
        agent_protocol: node.agent_protocol,
        user_token: fresh?.token,
        smart_mode: state.mode,
        extra: node.extra ?? undefined,
        speed_limit: fresh?.speed_limit || 0,
      };
      trackEvent(UsageEvent.ACTION_CONNECT_NODE, nodeSummary(node));
      await wait(invokeCommand('vpn_connect', { params }));
      state.connected = true;
      await openHomepage();
    } catch (error) {
      const text = errorText(error);
      console.error('获取节点信息失败:', text);
      const known = knownErrorKey(text);
      state.nodeError = { key: known ?? 'home:errors.fetchNodeFailed' };
      state.connectError = known ? { key: known } : { key: 'home:errors.connectFailed', values: { error: text } };
    }
  }

  async function disconnect() {
    try {
      await wait(invokeCommand('vpn_disconnect'));
      state.connected = false;
    } catch (error) {
      state.connectError = { key: 'home:errors.connectFailed', values: { error: errorText(error) } };
    }
  }

  /** The main button: connect or disconnect; `force` (the low-speed button) skips the account checks. */
  async function toggle(force = false) {
    if (state.busy) return;
    state.busy = true;
    state.connectError = null;
    try {
      if (state.connected) await disconnect();
      else await connect(force);
    } finally {
      state.busy = false;
    }
  }

  return {
    state,
    nodes,
    start,
    toggle,
    closeDialog() {
      state.dialog.open = false;
    },
    /** The dialog's low-speed button. */
    connectWithLimit() {
      state.dialog.open = false;
      void toggle(true);
    },
  };
}

export type VpnTab = ReturnType<typeof createVpnTab>;
