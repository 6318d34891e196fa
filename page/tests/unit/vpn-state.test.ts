import { describe, expect, it } from 'vitest';
import { createTranslator } from '../../src/i18n';
import { resources } from '../../src/i18n';
import { exhaustedView } from '../../src/vpn/account';
import { type CardInput, connectionView } from '../../src/vpn/card';
import { mentionsExhaustedTraffic, nodeErrorKey } from '../../src/vpn/nodeErrors';
import type { NodeRecord } from '../../src/vpn/records';

const node = (id: string, name = id): NodeRecord => ({ group_id: id, group_name: name, domain: `${id}.test`, port: 1, agent_protocol: 'tcp' });

describe('node error mapping', () => {
  it.each([
    ['获取节点信息失败: RPC error: user_inactive', 'home:errors.userInactive'],
    ['获取节点信息失败: RPC error: traffic_exhausted', 'home:errors.trafficExhausted'],
    ['获取节点信息失败: RPC error: agent_group_not_found', 'home:errors.noNode'],
    ['user_inactive and traffic_exhausted: the first in the list wins', 'home:errors.userInactive'],
    ['获取节点信息失败: UNAUTHORIZED', 'fallback'],
    ['{"code":"VPN_START_FAILED","message":"x"}', 'fallback'],
  ])('%s', (text, key) => {
    expect(nodeErrorKey(text, 'fallback')).toBe(key);
  });

  it('lets only the exhausted-traffic text turn the button into purchase, in both languages', () => {
    for (const language of ['zh', 'en'] as const) {
      const t = createTranslator(language);
      const texts = Object.fromEntries(
        ['userInactive', 'trafficExhausted', 'noNode', 'fetchNodeFailed'].map((key) => [key, mentionsExhaustedTraffic(t.t(`home:errors.${key}`))]),
      );
      expect(texts).toEqual({ userInactive: false, trafficExhausted: true, noNode: false, fetchNodeFailed: false });
    }
    expect(Object.keys(resources.en.home.errors).sort()).toEqual(Object.keys(resources.zh.home.errors).sort());
  });
});

describe('connection card', () => {
  const base: CardInput = { connected: false, busy: false, nodeError: '', current: null, selected: null, smart: null };
  const smart = { node: node('s', 'Smart'), latency: 42 };
  it.each<[string, Partial<CardInput>, object]>([
    ['nothing chosen', {}, { status: 'disconnected', node: null, line: { key: 'home:connectionCard.autoSelect' }, button: { key: 'home:connectionCard.btnSmart', purchase: false, disabled: false } }],
    ['a smart match', { smart }, { node: smart.node, nodeLabel: 'home:connectionCard.smartMatchedNode', latency: 42, line: { key: 'home:connectionCard.smartMatchReady' } }],
    ['a choice over a smart match', { smart, selected: node('a') }, { node: node('a'), nodeLabel: 'home:connectionCard.selectedNode', latency: null, button: { key: 'home:connectionCard.btnStart', purchase: false, disabled: false } }],
    ['connected to the current node', { connected: true, current: node('c', 'Cur'), selected: node('a') }, { status: 'connected', node: node('c', 'Cur'), nodeLabel: 'home:connectionCard.currentNode', line: { key: 'home:connectionCard.connectedTo', values: { name: 'Cur' } }, latency: null, button: { key: 'home:connectionCard.btnDisconnect', purchase: false, disabled: false } }],
    ['connected without a node name', { connected: true }, { line: { key: 'home:connectionCard.selectNode' } }],
    ['a node error', { nodeError: '暂无可用节点' }, { status: 'failed', line: { text: '暂无可用节点' }, button: { key: 'home:connectionCard.btnCannotConnect', purchase: false, disabled: true } }],
    ['exhausted traffic', { nodeError: 'Traffic quota exhausted' }, { status: 'failed', button: { key: 'home:connectionCard.btnPurchase', purchase: true, disabled: false } }],
    ['busy', { busy: true, selected: node('a') }, { button: { key: 'home:connectionCard.processing', purchase: false, disabled: true } }],
  ])('%s', (_name, change, expected) => {
    expect(connectionView({ ...base, ...change })).toMatchObject(expected);
  });
});

describe('traffic-exhausted dialog', () => {
  it.each([
    ['expired', 1, 'titleExpired', false, true],
    ['expired', 2, 'titleExpired', false, true],
    ['traffic', 1, 'titleTraffic', false, true],
    ['traffic', undefined, 'titleTraffic', false, true],
    ['traffic', 2, 'titleMonthly', true, false],
  ] as const)('%s with package type %s', (kind, packageType, title, lowSpeed, cancel) => {
    expect(exhaustedView(kind, packageType)).toMatchObject({ title: `home:trafficExhausted.${title}`, lowSpeed, cancel });
  });
});
