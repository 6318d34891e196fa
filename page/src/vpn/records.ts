/** A node as the back end lists or assigns it. */
export interface NodeRecord {
  group_id: string;
  group_name: string;
  domain: string;
  port: number;
  agent_protocol: string;
  area?: string;
  score?: number;
  tags?: string[];
  /** JSON text of extra settings. */
  extra?: string | null;
}

export const PackageType = { TRAFFIC: 1, MONTHLY: 2 } as const;

/** The account as `get_user_info` gives it; only what the page reads. */
export interface UserRecord {
  id?: string;
  email?: string;
  is_active?: boolean;
  my_invite_code?: string;
  token?: string;
  total_traffic?: number;
  used_traffic?: number;
  remaining_traffic?: number;
  speed_limit?: number;
  expire_at?: string | null;
  package_type?: number;
  package_name?: string;
  sales_code?: string | null;
  last_login_at?: string | null;
  last_login_ip?: string | null;
}

/** The four identifying members that usage events carry for a node. */
export const nodeSummary = (node: NodeRecord) => ({
  group_id: node.group_id,
  group_name: node.group_name,
  area: node.area,
  protocol: node.agent_protocol,
});

/** A reply that may come as JSON text or as a value. */
export function jsonValue(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply;
  try {
    return JSON.parse(reply) as unknown;
  } catch {
    return null;
  }
}
