import { computed, reactive, shallowRef } from 'vue';
import { invokeCommand } from '../shell/bridge';
import { errorText } from '../shell/errors';
import type { Scope } from '../shell/scope';
import { UsageEvent, trackEvent } from '../shell/usage';
import { type Message, nodeErrorKey } from './nodeErrors';
import { type NodeRecord, nodeSummary } from './records';
import { type SmartMatch, type SpeedRecord, readSpeedReply, smartMatch, speedServer, speedToken } from './speed';

export const SPEED_TEST_TIMEOUT_S = 10;

/**
 * The node list of one VPN tab: loading, speed tests, the smart match and the manual choice.
 * `accountToken` gives the tunnel token of the tab's user record, when it has one.
 */
export function createNodes(scope: Scope, accountToken: () => string | undefined) {
  const state = reactive({
    list: [] as NodeRecord[],
    loaded: false,
    loading: false,
    listError: null as Message | null,
    selected: null as NodeRecord | null,
    speeds: new Map<string, SpeedRecord>(),
    testingIds: new Set<string>(),
    pickerOpen: false,
  });
  const smart = shallowRef<SmartMatch | null>(null);
  const testing = computed(() => state.testingIds.size > 0);

  function rematch(candidates: NodeRecord[]) {
    const found = smartMatch(candidates, state.speeds);
    if (found) smart.value = found;
  }

  function eventNode(node: NodeRecord, record: SpeedRecord | undefined) {
    return {
      ...nodeSummary(node),
      success: record?.latency !== undefined,
      delay: record?.latency,
      error: record?.error,
    };
  }

  async function speedTest(nodes: NodeRecord[] = state.list, token?: string): Promise<void> {
    if (nodes.length === 0) return;
    const set = [...nodes];
    for (const node of set) state.testingIds.add(node.group_id);
    const testToken = speedToken(token, accountToken());
    try {
      const servers = set.map((node) => speedServer(node, testToken));
      const reply = await scope.pending(
        invokeCommand('speed_test_batch', { params: { servers, timeout: SPEED_TEST_TIMEOUT_S } }),
      );
      const records = readSpeedReply(reply);
      if (set.length === 1) {
        trackEvent(UsageEvent.ACTION_SPEED_TEST, eventNode(set[0], records.get(set[0].group_id)));
      } else {
        const mine = set.map((node) => records.get(node.group_id));
        trackEvent(UsageEvent.ACTION_BATCH_SPEED_TEST, {
          total: set.length,
          success: mine.filter((record) => record?.latency !== undefined).length,
          failed: mine.filter((record) => record?.error !== undefined).length,
          nodes: set.map((node) => eventNode(node, records.get(node.group_id))),
        });
      }
      for (const [id, record] of records) state.speeds.set(id, record);
      if (state.selected === null && set.length > 1) rematch(set.length === state.list.length ? state.list : set);
    } catch (error) {
      console.error('批量测速失败:', error);
      for (const node of set) state.speeds.set(node.group_id, { error: '测速失败' });
    } finally {
      for (const node of set) state.testingIds.delete(node.group_id);
    }
  }

  async function loadList(options: { speedTest?: boolean; token?: string } = {}): Promise<void> {
    state.loading = true;
    state.listError = null;
    try {
      const list = await scope.pending(invokeCommand<NodeRecord[]>('get_all_nodes_information'));
      state.list = Array.isArray(list) ? list : [];
      state.loaded = true;
      state.loading = false;
      if (options.speedTest) await speedTest(state.list, options.token);
    } catch (error) {
      state.listError = { key: nodeErrorKey(errorText(error), 'home:errors.fetchNodeListFailed') };
    } finally {
      state.loading = false;
    }
  }

  return {
    state,
    smart,
    testing,
    loadList,
    speedTest,
    /** The smart-match event's data for a connect that uses it. */
    smartMatchEvent() {
      const nodes = state.list.map((node) => {
        const { error: _unused, ...rest } = eventNode(node, state.speeds.get(node.group_id));
        return rest;
      });
      const success = nodes.filter((node) => node.delay !== undefined).length;
      return {
        total: state.list.length,
        success,
        failed: state.list.length - success,
        nodes,
        selected: smart.value && { ...nodeSummary(smart.value.node), delay: smart.value.latency },
      };
    },
    openPicker() {
      trackEvent(UsageEvent.PAGE_NODE);
      state.pickerOpen = true;
      if (!state.loaded && !state.loading && state.list.length === 0) void loadList();
    },
    refresh() {
      trackEvent(UsageEvent.ACTION_REFRESH_NODES);
      void loadList();
    },
    choose(node: NodeRecord) {
      state.selected = node;
      trackEvent(UsageEvent.ACTION_SELECT_NODE, nodeSummary(node));
      smart.value = null;
      state.pickerOpen = false;
    },
    chooseSmart() {
      state.selected = null;
      if (state.speeds.size > 0 && state.list.length > 0) rematch(state.list);
      state.pickerOpen = false;
    },
  };
}

export type Nodes = ReturnType<typeof createNodes>;
