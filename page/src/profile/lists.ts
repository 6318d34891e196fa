// The list replies of the profile's sub-pages, with the fallbacks for what a record leaves out.

type Fields = Record<string, unknown>;

const fieldsOf = (value: unknown): Fields => (typeof value === 'object' && value !== null ? (value as Fields) : {});
const present = (value: unknown) => value !== undefined && value !== null;
const first = (...values: unknown[]) => values.find(present);
const text = (value: unknown, fallback = '') => (present(value) ? String(value) : fallback);
const count = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const listOf = (value: unknown): Fields[] => (Array.isArray(value) ? value.map(fieldsOf) : []);

export interface Invitation {
  id: string;
  email: string;
  is_active: boolean;
  created_at: string | number;
}

export interface InvitationPage {
  users: Invitation[];
  total_count: number;
  active_count: number;
  total_pages: number;
}

export const EMPTY_INVITATIONS: InvitationPage = { users: [], total_count: 0, active_count: 0, total_pages: 1 };

export function readInvitations(reply: unknown, now: number): InvitationPage {
  const fields = fieldsOf(reply);
  return {
    users: listOf(fields.users).map((user) => ({
      id: text(first(user.id, user.user_id)),
      email: text(user.email),
      is_active: user.is_active === true,
      created_at: present(user.created_at) ? (user.created_at as string) : now,
    })),
    total_count: count(fields.total_count, 0),
    active_count: count(fields.active_count, 0),
    total_pages: Math.max(1, count(fields.total_pages, 1)),
  };
}

export interface Order {
  id: string;
  order_id: string;
  package_name: string;
  paid_amount: number;
  status: string;
  payment_platform: string;
  created_at: unknown;
}

export interface OrderPage {
  orders: Order[];
  total_pages: number;
}

/** The package name kept in an order's snapshot; unreadable snapshots give none. */
function snapshotName(snapshot: unknown): string | undefined {
  let value = snapshot;
  if (typeof snapshot === 'string') {
    try {
      value = JSON.parse(snapshot);
    } catch {
      return undefined;
    }
  }
  const name = fieldsOf(value).package_name;
  return typeof name === 'string' && name ? name : undefined;
}

export function readOrders(reply: unknown): OrderPage {
  const fields = fieldsOf(reply);
  return {
    orders: listOf(fields.orders).map((order) => ({
      id: text(first(order.id, order.payment_order_id)),
      order_id: text(first(order.order_id, order.payment_order_id)),
      package_name: text(first(order.package_name || undefined, snapshotName(order.order_snapshot)), '套餐'),
      paid_amount: count(order.paid_amount, 0),
      status: text(order.status, 'pending'),
      payment_platform: text(order.payment_platform),
      created_at: order.created_at,
    })),
    total_pages: Math.max(1, count(fields.total_pages, 1)),
  };
}

export interface Feedback {
  id: string;
  content: string;
  status: string;
  platform: string;
  attachments: string[];
  admin_note: string;
  created_at: unknown;
}

export function readFeedbacks(reply: unknown): Feedback[] {
  const fields = fieldsOf(reply);
  return listOf(Array.isArray(fields.feedbacks) ? fields.feedbacks : fields.list).map((item) => ({
    id: text(first(item.id, item.feedback_id)),
    content: text(item.content),
    status: text(item.status, 'pending'),
    platform: text(item.platform, 'unknown'),
    attachments: Array.isArray(item.attachments) ? item.attachments.map((entry) => text(entry)) : [],
    admin_note: text(first(item.admin_note, item.reply)),
    created_at: item.created_at,
  }));
}
