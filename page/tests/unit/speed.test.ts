import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createScope } from '../../src/shell/scope';
import { createNodes } from '../../src/vpn/nodes';
import type { NodeRecord } from '../../src/vpn/records';
import { readSpeedReply, smartMatch, speedServer, speedToken } from '../../src/vpn/speed';
import { eventsOf, settle, stubBridge, type Call } from './stub-bridge';

const node = (id: string, extra: Partial<NodeRecord> = {}): NodeRecord => ({
  group_id: id, group_name: `name-${id}`, domain: `${id}.test`, port: 443, agent_protocol: 'TCP', ...extra,
});
const first = (choices: string[]) => choices[0];
const last = (choices: string[]) => choices[choices.length - 1];

describe('speed-test servers', () => {
  it.each([
    ['the given token first', ['given', 'record'], 'given'],
    ['else the account tunnel token', [undefined, 'record'], 'record'],
    ['else none, never the sign-in token', [undefined, undefined], ''],
    ['an empty given token counts as none', ['', 'record'], 'record'],
  ])('token: %s', (_name, [given, record], token) => {
    localStorage.setItem('jwt', 'sign-in-jwt');
    expect(speedToken(given, record)).toBe(token);
    localStorage.clear();
  });

  it.each([
    ['TCP in lower case', node('a'), first, { id: 'a', server_addr: 'a.test:443', token: 't', encrypt: true, protocol: 'tcp' }],
    ['an empty protocol is tcp', node('a', { agent_protocol: '' }), first, { protocol: 'tcp' }],
    ['"WS" with CDN addresses', node('w', { agent_protocol: 'WS', extra: '{"cf_ips":" a, ,b "}' }), last, { protocol: 'ws', ws_ip: 'b', ws_tls: true, server_addr: 'w.test:443' }],
    ['the extra server_addr overrides', node('w', { agent_protocol: 'ws', extra: '{"cf_ips":"a","server_addr":"cdn.test:8443"}' }), first, { ws_ip: 'a', server_addr: 'cdn.test:8443' }],
    ['no CDN left after trimming', node('w', { agent_protocol: 'ws', extra: '{"cf_ips":" , ","server_addr":"cdn.test:1"}' }), first, { server_addr: 'w.test:443' }],
    ['CDN addresses of a tcp node are ignored', node('a', { extra: '{"cf_ips":"a","server_addr":"cdn.test:1"}' }), first, { server_addr: 'a.test:443' }],
  ])('%s', (_name, record, pick, expected) => {
    const server = speedServer(record, 't', pick);
    expect(server).toMatchObject(expected);
    if (!('ws_ip' in expected)) expect(server).not.toHaveProperty('ws_ip');
  });

  it('logs an unreadable extra and builds the server without it', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const server = speedServer(node('w', { agent_protocol: 'ws', extra: '{cf_ips' }), 't', first);
    expect(server).toEqual({ id: 'w', server_addr: 'w.test:443', token: 't', encrypt: true, protocol: 'ws' });
    expect(warn.mock.calls[0][0]).toBe('解析节点 name-w 的 extra 失败:');
  });
});

describe('speed-test replies', () => {
  it.each([
    ['a data list records nothing', { success: true, data: [{ id: 'a', delay: 100 }] }, {}],
    ['no data records nothing', { success: false, message: 'servers is required' }, {}],
    ['1 ms shows as 0', { data: { a: { delay: 1, success: true } } }, { a: { latency: 0, quality: 'excellent' } }],
    ['322 ms is 81, good', { data: { a: { delay: 322, success: true } } }, { a: { latency: 81, quality: 'good' } }],
    ['1000 ms is 250, fair', { data: { a: { latency: 1000 } } }, { a: { latency: 250, quality: 'fair' } }],
    ['1004 ms is 251, poor', { data: { a: { latency_ms: 1004 } } }, { a: { latency: 251, quality: 'poor' } }],
    ['320 ms is 80, excellent', { data: { a: { delay: 320 } } }, { a: { latency: 80, quality: 'excellent' } }],
    ['a failure keeps its message', { data: { a: { delay: 0, success: false, error_message: 'dial timeout' } } }, { a: { error: 'dial timeout' } }],
    ['a failure without message', { data: { a: { success: false } } }, { a: { error: '测速失败' } }],
    ['no numeric delay', { data: { a: { delay: '12' } } }, { a: { error: '测速失败' } }],
    ['as JSON text', JSON.stringify({ data: { a: { delay: 40 } } }), { a: { latency: 10, quality: 'excellent' } }],
    ['text that is no JSON', 'oops', {}],
  ])('%s', (_name, reply, expected) => {
    expect(Object.fromEntries(readSpeedReply(reply))).toEqual(expected);
  });
});

describe('smart match', () => {
  const list = [node('a'), node('b'), node('c')];
  it.each([
    ['the lowest latency', { a: 90, b: 40, c: 60 }, 'b'],
    ['ties go to the earlier node', { a: 50, b: 40, c: 40 }, 'b'],
    ['zero latency is no result', { a: 0, b: 70, c: 0 }, 'b'],
    ['nothing measured', {}, null],
  ])('%s', (_name, latencies, expected) => {
    const speeds = new Map(Object.entries(latencies).map(([id, latency]) => [id, { latency }]));
    expect(smartMatch(list, speeds)?.node.group_id ?? null).toBe(expected);
  });
});

describe('node list of a tab', () => {
  let calls: Call[];
  let delays: Record<string, number>;
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    delays = { a: 200, b: 120, c: 400 };
    calls = stubBridge(async ({ cmd, args }) => {
      if (cmd === 'get_all_nodes_information') return JSON.stringify({ ok: true, value: [node('a'), node('b'), node('c')] });
      if (cmd === 'speed_test_batch') {
        const servers = (args.params as { servers: { id: string }[] }).servers;
        const data = Object.fromEntries(servers.map(({ id }) => [id, { delay: delays[id], success: true }]));
        return JSON.stringify({ ok: true, value: { success: true, data } });
      }
      return '{"ok":true,"value":null}';
    });
  });
  afterEach(() => {
    delete window.webkit;
  });

  async function loaded() {
    const nodes = createNodes(createScope(), () => 'tunnel');
    await nodes.loadList({ speedTest: true });
    return nodes;
  }

  it('a whole-list test sets the smart match; a one-node test leaves it', async () => {
    const nodes = await loaded();
    expect(nodes.smart.value).toMatchObject({ node: { group_id: 'b' }, latency: 30 });
    delays.a = 4;
    await nodes.speedTest([nodes.state.list[0]]);
    expect(nodes.state.speeds.get('a')).toEqual({ latency: 1, quality: 'excellent' });
    expect(nodes.smart.value?.node.group_id).toBe('b');
    await settle();
    expect(eventsOf(calls)).toEqual(['action_batch_speed_test', 'action_speed_test']);
  });

  it('a manual choice clears the match and keeps it cleared through tests; the smart entry brings it back', async () => {
    const nodes = await loaded();
    nodes.choose(nodes.state.list[2]);
    expect(nodes.smart.value).toBeNull();
    await nodes.speedTest();
    expect(nodes.smart.value).toBeNull();
    nodes.chooseSmart();
    expect(nodes.state.selected).toBeNull();
    expect(nodes.smart.value?.node.group_id).toBe('b');
  });

  it('a failed test marks its nodes and keeps the others', async () => {
    const nodes = await loaded();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    window.webkit!.messageHandlers!.ipc!.postMessage = async () => '{"ok":false,"error":"{\\"code\\":\\"SPEED_BATCH_FAILED\\",\\"message\\":\\"request failed: x\\"}"}';
    await nodes.speedTest([nodes.state.list[0]]);
    expect(nodes.state.speeds.get('a')).toEqual({ error: '测速失败' });
    expect(nodes.state.speeds.get('b')).toEqual({ latency: 30, quality: 'excellent' });
    expect(nodes.testing.value).toBe(false);
  });

  it('sends every test with the tunnel token and the 10 s time-out', async () => {
    await loaded();
    const batch = calls.find((call) => call.cmd === 'speed_test_batch')!.args.params as { servers: { token: string }[]; timeout: number };
    expect(batch.timeout).toBe(10);
    expect(batch.servers.map((server) => server.token)).toEqual(['tunnel', 'tunnel', 'tunnel']);
  });
});
