import { type NodeRecord, jsonValue } from './records';

export type Quality = 'excellent' | 'good' | 'fair' | 'poor';

/** Translation key (group `nodeSelector.quality`) of each grade. */
export const QUALITY_TEXT: Record<Quality, string> = {
  excellent: 'excellent',
  good: 'good',
  fair: 'average',
  poor: 'poor',
};

export function grade(latency: number): Quality {
  if (latency <= 80) return 'excellent';
  if (latency <= 150) return 'good';
  if (latency <= 250) return 'fair';
  return 'poor';
}

/** The shown latency: a quarter of the measured delay, rounded. */
export const displayedLatency = (delay: number) => Math.round(delay / 4);

export interface SpeedRecord {
  latency?: number;
  quality?: Quality;
  error?: string;
}

export interface SpeedServer {
  id: string;
  server_addr: string;
  token: string;
  encrypt: true;
  protocol: string;
  ws_ip?: string;
  ws_tls?: boolean;
}

export type Pick = (choices: string[]) => string;
export const randomPick: Pick = (choices) => choices[Math.floor(Math.random() * choices.length)];

/**
 * A node as a speed-test target. The tunnel handshake of a test goes out in the clear, so the
 * token is the account's tunnel token and never the sign-in token.
 */
export function speedServer(node: NodeRecord, token: string, pick: Pick = randomPick): SpeedServer {
  const server: SpeedServer = {
    id: node.group_id,
    server_addr: `${node.domain}:${node.port}`,
    token,
    encrypt: true,
    protocol: (node.agent_protocol ?? '').toLowerCase() || 'tcp',
  };
  if (server.protocol !== 'ws' || !node.extra) return server;
  let extra: Record<string, unknown>;
  try {
    extra = JSON.parse(node.extra) as Record<string, unknown>;
  } catch (error) {
    console.warn('解析节点 ' + node.group_name + ' 的 extra 失败:', error);
    return server;
  }
  const cdn = typeof extra?.cf_ips === 'string' ? extra.cf_ips : '';
  const addresses = cdn.split(',').map((piece) => piece.trim()).filter(Boolean);
  if (addresses.length === 0) return server;
  server.ws_ip = pick(addresses);
  server.ws_tls = true;
  if (typeof extra.server_addr === 'string' && extra.server_addr) server.server_addr = extra.server_addr;
  return server;
}

/** The token of a test: the one given, else the account's tunnel token, else none. */
export const speedToken = (given: string | undefined, recordToken: string | undefined) => given || recordToken || '';

function measuredDelay(entry: Record<string, unknown>): number | undefined {
  for (const key of ['delay', 'latency', 'latency_ms']) {
    if (typeof entry[key] === 'number' && Number.isFinite(entry[key])) return entry[key];
  }
  return undefined;
}

/** Records of a `speed_test_batch` reply by server id; a reply without an object `data` gives none. */
export function readSpeedReply(reply: unknown): Map<string, SpeedRecord> {
  const records = new Map<string, SpeedRecord>();
  const data = (jsonValue(reply) as { data?: unknown } | null)?.data;
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return records;
  for (const [id, value] of Object.entries(data as Record<string, unknown>)) {
    const entry = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
    const delay = measuredDelay(entry);
    if (entry.success !== false && delay !== undefined) {
      const latency = displayedLatency(delay);
      records.set(id, { latency, quality: grade(latency) });
    } else {
      const message = entry.error_message;
      records.set(id, { error: typeof message === 'string' && message ? message : '测速失败' });
    }
  }
  return records;
}

export interface SmartMatch {
  node: NodeRecord;
  latency: number;
}

/** The first candidate with the lowest non-zero latency, or null when none has one. */
export function smartMatch(candidates: NodeRecord[], speeds: ReadonlyMap<string, SpeedRecord>): SmartMatch | null {
  let best: SmartMatch | null = null;
  for (const node of candidates) {
    const latency = speeds.get(node.group_id)?.latency;
    if (latency && (best === null || latency < best.latency)) best = { node, latency };
  }
  return best;
}
