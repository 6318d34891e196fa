import { type Message, mentionsExhaustedTraffic } from './nodeErrors';
import type { NodeRecord } from './records';
import type { SmartMatch } from './speed';

export interface CardInput {
  connected: boolean;
  busy: boolean;
  /** The node error as shown (translated), or "". */
  nodeError: string;
  current: NodeRecord | null;
  selected: NodeRecord | null;
  smart: SmartMatch | null;
}

export interface CardView {
  status: 'connected' | 'failed' | 'disconnected';
  node: NodeRecord | null;
  /** Key of the label above the node (group `connectionCard`). */
  nodeLabel: string;
  /** The line under the icon: a key, or the node error as it stands. */
  line: Message | { text: string };
  /** The smart match's latency in ms, when it is what the card shows. */
  latency: number | null;
  button: { key: string; purchase: boolean; disabled: boolean };
}

const card = (key: string) => `home:connectionCard.${key}`;

/** What the connection card shows for the tab's state. */
export function connectionView(input: CardInput): CardView {
  const { connected, busy, nodeError, current, selected, smart } = input;
  const node = connected ? current : (selected ?? smart?.node ?? null);
  const nodeLabel = card(connected ? 'currentNode' : selected ? 'selectedNode' : 'smartMatchedNode');
  let line: CardView['line'];
  if (connected) line = { key: card('connectedTo'), values: { name: current?.group_name ?? '' } };
  else if (nodeError) line = { text: nodeError };
  else line = { key: card(selected ? 'selectedReady' : smart ? 'smartMatchReady' : 'autoSelect') };
  if (connected && !current?.group_name) line = { key: card('selectNode') };

  let button: CardView['button'];
  if (nodeError && mentionsExhaustedTraffic(nodeError)) button = { key: card('btnPurchase'), purchase: true, disabled: false };
  else {
    const key = busy ? 'processing' : connected ? 'btnDisconnect' : nodeError ? 'btnCannotConnect' : selected ? 'btnStart' : 'btnSmart';
    button = { key: card(key), purchase: false, disabled: busy || !!nodeError };
  }
  return {
    status: connected ? 'connected' : nodeError ? 'failed' : 'disconnected',
    node,
    nodeLabel,
    line,
    latency: !connected && !selected && smart ? smart.latency : null,
    button,
  };
}
