// A scripted native side behind the stub bridge. It keeps the state that the real commands keep
// (sign-in token, account, nodes, speed results, tunnel), answers in the commands' shapes and texts,
// refuses bad arguments with the dispatcher's texts, and can hold a reply until a test releases it.
import type { Call } from './harness';

export interface FakeNode {
  group_id: string;
  group_name: string;
  domain: string;
  port: number;
  agent_protocol: string;
  area?: string;
  score?: number;
  tags?: string[];
  extra?: string;
}

export interface FakeUser {
  id: string;
  email: string;
  is_active: boolean;
  token: string;
  total_traffic: number;
  used_traffic: number;
  remaining_traffic?: number;
  speed_limit: number;
  expire_at: string | null;
  package_type?: number;
  package_name?: string;
  my_invite_code?: string;
  sales_code?: string;
  last_login_at?: string;
  last_login_ip?: string;
}

export interface FakePackage {
  id: number;
  name: string;
  comment?: string;
  price: number;
  traffic: number;
  validDays: number;
  packageType: number;
  maxPurchase?: number;
}

/** What `create_payment_checkout` answers: the platform's reply members. */
export type FakeCheckout = Record<string, string>;

export interface FakeVersion {
  needs_update: boolean;
  force_update: boolean;
  update_message?: string;
  download_url?: string;
  release_notes?: string;
  latest_version?: string;
}

/** A scripted measurement: a delay in ms, or a failure text. */
export type Measurement = { delay: number } | { error: string };

interface Held {
  cmd: string;
  waiting: Array<() => void>;
  released: boolean;
}

export class CommandRefused extends Error {}

const notFound = (cmd: string) => `Command ${cmd} not found`;
const missingKey = (cmd: string, key: string) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
const invalidParams = (cmd: string, reason: string) => `invalid args \`params\` for command \`${cmd}\`: ${reason}`;

export const SECRETS = {
  guestToken: 'guest-jwt-7f3a9c',
  loginToken: 'login-jwt-51be20',
  tunnelToken: 'tunnel-tok-c08d77',
  password: 'pass1234',
  captchaAnswer: 'k7Q2',
  emailCode: '604913',
  boundToken: 'bound-jwt-93ad41',
  storedJwt: 'stored-jwt-4b1e',
  bindPassword: 'guest-pw-5521',
};

/** A 1x1 PNG, as the back end sends it: bare Base64. */
export const CAPTCHA_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

export function defaultNodes(): FakeNode[] {
  return [
    { group_id: 'g-hk', group_name: '香港 01', domain: 'hk.node.test', port: 443, agent_protocol: 'TCP', area: '香港', score: 9.5, tags: ['低延迟'] },
    { group_id: 'g-jp', group_name: '日本 02', domain: 'jp.node.test', port: 8443, agent_protocol: 'ws', area: '日本', score: 8.8, tags: ['流媒体'], extra: '{"cf_ips":"203.0.113.7, ,203.0.113.8","ws_tls":"true"}' },
    { group_id: 'g-us', group_name: '美国 03', domain: 'us.node.test', port: 9000, agent_protocol: '', area: '', score: 7.1, tags: [] },
  ];
}

export function defaultUser(): FakeUser {
  return {
    id: 'c5f1a2b3-0000-4000-8000-000000000001',
    email: 'user@mail.test',
    is_active: true,
    token: SECRETS.tunnelToken,
    total_traffic: 100 * 1024 ** 3,
    used_traffic: 25 * 1024 ** 3,
    speed_limit: 20,
    expire_at: new Date(Date.now() + 30 * 86_400_000).toISOString(),
    package_type: 1,
    package_name: '基础套餐',
    my_invite_code: 'INV7Q2',
    sales_code: '',
    last_login_at: '2026-03-04T05:06:00Z',
    last_login_ip: '192.0.2.44',
  };
}

export function defaultPackages(): FakePackage[] {
  return [
    { id: 11, name: '月度流量包', comment: '适合日常使用', price: 1990, traffic: 100 * 1024 ** 3, validDays: 30, packageType: 1, maxPurchase: 3 },
    { id: 12, name: '轻量流量包', price: 990, traffic: 500 * 1024 ** 2, validDays: 30, packageType: 1 },
    { id: 13, name: '年度会员', comment: '不限流量', price: 2990, traffic: 0, validDays: 400, packageType: 2 },
  ];
}

export class FakeNative {
  readonly calls: Call[] = [];
  /** The token the shell was last given (`set_jwt_token`). */
  jwt: string | null = null;
  user: FakeUser | null = defaultUser();
  nodes: FakeNode[] = defaultNodes();
  /** The node `get_node_information` assigns, or the back end's error code. */
  assigned: FakeNode | { code: string } = defaultNodes()[0];
  measurements: Record<string, Measurement> = { 'g-hk': { delay: 400 }, 'g-jp': { delay: 322 }, 'g-us': { delay: 1004 } };
  lastResults: Record<string, Record<string, unknown>> = {};
  tunnel: { connected: boolean; connection_id: string | null } = { connected: false, connection_id: null };
  discovery: { ok: true; fastest: boolean } | { ok: false; error: string } = { ok: true, fastest: true };
  clipboardCode: string | null = null;
  salesEventOk = true;
  configs: Record<string, string> = {};
  webviewConfigs: Record<string, string> = {};
  supportEmail = 'help@support.test';
  captchaImage = CAPTCHA_PNG;
  /** Scripted rejections by command name. */
  readonly failures = new Map<string, string>();
  /** Scripted replies by command name, in place of the default. */
  readonly replies = new Map<string, (args: Record<string, unknown>) => unknown>();
  packages: FakePackage[] = defaultPackages();
  /** Coupon codes and their discounts in cents. */
  coupons: Record<string, number> = { SAVE5: 500 };
  platforms: Array<{ platform: string; display_name: string; pay_types: string[] }> = [
    { platform: 'motionpay', display_name: 'MotionPay', pay_types: ['alipay', 'wxpay'] },
  ];
  /** By pay type ("" for none): the checkout reply's members besides the order id. */
  checkouts: Record<string, FakeCheckout> = {
    alipay: { payment_platform: 'motionpay', qrcode: 'https://qr.pay.test/alipay/T1' },
    wxpay: { payment_platform: 'motionpay', qrcode: 'weixin://wxpay/bizpayurl?pr=T2' },
    '': { payment_platform: 'stripe', session_url: 'https://checkout.pay.test/s/T3' },
  };
  /** Payment orders made, by id; `paid` flips what the status answers. */
  readonly orders = new Map<string, { params: Record<string, unknown>; paid: boolean }>();
  version: FakeVersion = { needs_update: false, force_update: false };
  invitations: Array<Record<string, unknown>> = [];
  invitationPages = 1;
  paymentOrders: Array<Record<string, unknown>> = [];
  orderPages = 1;
  feedbacks: Array<Record<string, unknown>> = [];
  /** What `bind_email` answers; by default a bound account with a new token. */
  bindReply: Record<string, unknown> = { success: true, message: '绑定成功', token: SECRETS.boundToken };
  /** What `send_email_verification` answers to a right captcha code. */
  codeReply: Record<string, unknown> = { success: true, message: '验证码已发送', expires_in: 600 };
  salesChannelReply: Record<string, unknown> = { success: true, message: '绑定成功' };
  /** Every command without a scripted reply refused as the shell refuses a name it does not know. */
  refuseEverything = false;
  private readonly held = new Map<string, Held>();
  private captchas = 0;
  private connections = 0;

  /** Holds the replies of `cmd` until `release` is called. */
  hold(cmd: string) {
    const entry: Held = { cmd, waiting: [], released: false };
    this.held.set(cmd, entry);
    return {
      release: () => {
        entry.released = true;
        this.held.delete(cmd);
        for (const go of entry.waiting.splice(0)) go();
      },
    };
  }

  of(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** The order of the commands called, usage events left out. */
  order(): string[] {
    return this.calls.filter((call) => call.cmd !== 'track_event').map((call) => call.cmd);
  }

  events(): string[] {
    return this.of('track_event').map((call) => (call.args.params as { event: string }).event);
  }

  eventData(event: string): unknown[] {
    return this.of('track_event')
      .map((call) => call.args.params as { event: string; data?: string })
      .filter((params) => params.event === event)
      .map((params) => (params.data === undefined ? undefined : JSON.parse(params.data)));
  }

  /** The bridge's answer: the envelope text the shell would reply with. */
  readonly respond = async (call: Call): Promise<string> => {
    this.calls.push(call);
    const held = this.held.get(call.cmd);
    if (held && !held.released) await new Promise<void>((go) => held.waiting.push(go));
    try {
      return JSON.stringify({ ok: true, value: this.answer(call) ?? null });
    } catch (error) {
      if (error instanceof CommandRefused) return JSON.stringify({ ok: false, error: error.message });
      throw error;
    }
  };

  private answer({ cmd, args }: Call): unknown {
    const failure = this.failures.get(cmd);
    if (failure !== undefined) throw new CommandRefused(failure);
    const scripted = this.replies.get(cmd);
    if (scripted) return scripted(args);
    if (this.refuseEverything) throw new CommandRefused(notFound(cmd));
    const handler = (this.handlers as Record<string, ((args: Record<string, unknown>) => unknown) | undefined>)[cmd];
    if (!handler) throw new CommandRefused(notFound(cmd));
    return handler(args);
  }

  private params(cmd: string, args: Record<string, unknown>): Record<string, unknown> {
    const params = args.params;
    if (params === undefined || params === null) throw new CommandRefused(missingKey(cmd, 'params'));
    if (typeof params !== 'object' || Array.isArray(params)) throw new CommandRefused(invalidParams(cmd, 'invalid type'));
    return params as Record<string, unknown>;
  }

  private member<T>(cmd: string, params: Record<string, unknown>, key: string, kind: 'string' | 'number', required: boolean): T | undefined {
    const value = params[key];
    if (value === undefined || value === null) {
      if (required) throw new CommandRefused(invalidParams(cmd, `missing field \`${key}\``));
      return undefined;
    }
    if (typeof value !== kind) {
      throw new CommandRefused(invalidParams(cmd, `invalid type: ${typeof value} \`${JSON.stringify(value)}\`, expected a ${kind}`));
    }
    return value as T;
  }

  private text(cmd: string, params: Record<string, unknown>, key: string, required = true): string | undefined {
    return this.member<string>(cmd, params, key, 'string', required);
  }

  private number(cmd: string, params: Record<string, unknown>, key: string, required = true): number | undefined {
    return this.member<number>(cmd, params, key, 'number', required);
  }

  private page(cmd: string, params: Record<string, unknown>) {
    for (const key of ['page', 'page_size']) {
      const value = this.number(cmd, params, key, false);
      if (value !== undefined && !Number.isInteger(value)) throw new CommandRefused(invalidParams(cmd, `invalid type: floating point \`${value}\`, expected i64`));
    }
  }

  private signedIn(prefix: string) {
    if (!this.jwt) throw new CommandRefused(`${prefix}未登录`);
  }

  private signIn(token: string, prefix: string) {
    return { success: true, message: `${prefix}成功`, token, user: this.user && { id: this.user.id, email: this.user.email }, expires_in: 86400 };
  }

  private readonly handlers = {
    track_event: (args: Record<string, unknown>) => {
      const params = this.params('track_event', args);
      this.text('track_event', params, 'device_id');
      this.text('track_event', params, 'event');
      return { success: true, event_id: `evt-${this.calls.length}` };
    },
    fetch_domain_items_and_speedtest: (args: Record<string, unknown>) => {
      if (typeof args.domain !== 'string') throw new CommandRefused(missingKey('fetch_domain_items_and_speedtest', 'domain'));
      if (!this.discovery.ok) throw new CommandRefused(this.discovery.error);
      const results = [
        { address: 'https://api-a.backend.test', ip: '127.0.0.11', duration_ms: 42, success: true },
        { address: 'https://api-b.backend.test', ip: '127.0.0.12', duration_ms: 0, success: false, error: 'connect timeout' },
      ];
      return { results, fastest: this.discovery.fastest ? { address: results[0].address, ip: results[0].ip } : null };
    },
    read_channel_from_clipboard: () =>
      this.clipboardCode === null ? { success: false, reason: 'no_text' } : { success: true, invite_code: this.clipboardCode },
    report_sales_event: (args: Record<string, unknown>) => {
      if (typeof args.inviteCode !== 'string') throw new CommandRefused(missingKey('report_sales_event', 'inviteCode'));
      if (typeof args.eventType !== 'string') throw new CommandRefused(missingKey('report_sales_event', 'eventType'));
      return { success: this.salesEventOk };
    },
    set_jwt_token: (args: Record<string, unknown>) => {
      this.jwt = typeof args.token === 'string' ? args.token : null;
      return { message: 'JWT token set' };
    },
    get_app_info: () => ({ app_name: 'Tindrel加速器', app_version: '0.0.1', customer_service_url: '', customer_service_email: this.supportEmail }),
    get_verification_code: () => {
      this.captchas++;
      return { captcha_id: `cap-${this.captchas}`, captcha_image: this.captchaImage, expires_in: 300 };
    },
    send_email_verification: (args: Record<string, unknown>) => {
      const params = this.params('send_email_verification', args);
      for (const key of ['email', 'captcha_id', 'captcha_code']) this.text('send_email_verification', params, key);
      if (params.captcha_code !== SECRETS.captchaAnswer) throw new CommandRefused('发送邮箱验证码失败: RPC error: 图片验证码错误');
      return this.codeReply;
    },
    login: (args: Record<string, unknown>) => {
      const params = this.params('login', args);
      for (const key of ['email', 'password', 'captcha_id', 'captcha_code']) this.text('login', params, key);
      if (params.captcha_code !== SECRETS.captchaAnswer) throw new CommandRefused('登录失败: RPC error: 验证码错误');
      if (params.password !== SECRETS.password) throw new CommandRefused('登录失败: RPC error: 邮箱或密码错误');
      this.jwt = SECRETS.loginToken;
      return this.signIn(SECRETS.loginToken, '登录');
    },
    register: (args: Record<string, unknown>) => {
      const params = this.params('register', args);
      for (const key of ['email', 'password', 'verify_code']) this.text('register', params, key);
      this.text('register', params, 'invite_code', false);
      this.text('register', params, 'sales_invite_code', false);
      if (params.verify_code !== SECRETS.emailCode) throw new CommandRefused('注册失败: RPC error: 邮箱验证码错误');
      this.jwt = SECRETS.loginToken;
      return this.signIn(SECRETS.loginToken, '注册');
    },
    guest_register: (args: Record<string, unknown>) => {
      const params = this.params('guest_register', args);
      this.text('guest_register', params, 'device_id');
      this.text('guest_register', params, 'sales_invite_code', false);
      this.jwt = SECRETS.guestToken;
      return this.signIn(SECRETS.guestToken, '游客注册');
    },
    register_device: (args: Record<string, unknown>) => {
      const params = this.params('register_device', args);
      this.text('register_device', params, 'os');
      const id = this.text('register_device', params, 'device_id');
      this.signedIn('注册设备失败: ');
      return { success: true, message: 'ok', is_new: false, device_id: id, md5: 'd41d8cd98f00b204e9800998ecf8427e' };
    },
    get_user_info: () => {
      this.signedIn('获取用户信息失败: ');
      if (!this.user) throw new CommandRefused('获取用户信息失败: UNAUTHORIZED');
      const { total_traffic, used_traffic } = this.user;
      return { remaining_traffic: Math.max(total_traffic - used_traffic, 0), ...this.user };
    },
    get_node_information: () => {
      this.signedIn('获取节点信息失败: ');
      if ('code' in this.assigned) throw new CommandRefused(`获取节点信息失败: RPC error: ${this.assigned.code}`);
      return this.assigned;
    },
    get_all_nodes_information: () => {
      this.signedIn('获取所有节点信息失败: ');
      return this.nodes;
    },
    get_app_config: (args: Record<string, unknown>) => {
      const source = args.category === 'webview' ? this.webviewConfigs : { ...this.webviewConfigs, ...this.configs };
      return {
        configs: Object.entries(source).map(([config_key, config_value]) => ({
          config_key, config_value, value_type: 'string', category: args.category ?? 'general', description: '',
        })),
      };
    },
    speed_test_batch: (args: Record<string, unknown>) => {
      const params = this.params('speed_test_batch', args);
      if (!Array.isArray(params.servers)) throw new CommandRefused(invalidParams('speed_test_batch', 'missing field `servers`'));
      if (params.servers.length === 0) return { success: false, message: 'servers is required' };
      const data: Record<string, Record<string, unknown>> = {};
      for (const server of params.servers as Array<Record<string, unknown>>) {
        const id = String(server.id);
        const measured = this.measurements[id] ?? { error: 'dial tcp: connection refused' };
        const ok = 'delay' in measured;
        data[id] = {
          id, server_addr: server.server_addr, delay: ok ? measured.delay : 0, success: ok,
          error_message: ok ? '' : measured.error, test_time: 1_700_000_000_000, test_url: 'http://probe.test/generate_204', timeout: params.timeout,
        };
        this.lastResults[id] = data[id];
      }
      return { success: true, message: 'batch speed test completed', data };
    },
    speed_fastest: () => {
      const ok = Object.values(this.lastResults).filter((result) => result.success === true);
      if (ok.length === 0) return { success: false, message: 'No speed test results available' };
      const best = ok.reduce((a, b) => ((b.delay as number) < (a.delay as number) ? b : a));
      return { success: true, message: 'fastest server', data: { result: best, server_addr: best.id } };
    },
    vpn_connect: (args: Record<string, unknown>) => {
      const params = this.params('vpn_connect', args);
      for (const key of ['domain', 'port', 'group_name', 'agent_protocol', 'user_token', 'smart_mode']) this.text('vpn_connect', params, key);
      this.text('vpn_connect', params, 'extra', false);
      if (params.smart_mode !== 'smart1' && params.smart_mode !== 'smart2') throw new CommandRefused('无效的智能模式');
      if (this.tunnel.connected) throw new CommandRefused('{"code":"ALREADY_CONNECTED","message":"already connected"}');
      this.connections++;
      const id = `00000000-0000-4000-8000-${String(this.connections).padStart(12, '0')}`;
      this.tunnel = { connected: true, connection_id: id };
      return { connection_id: id, proxy_port: 5080, success: true };
    },
    vpn_disconnect: () => {
      this.tunnel = { connected: false, connection_id: null };
      return { message: '已断开连接', success: true };
    },
    vpn_status: () => ({ ...this.tunnel }),
    open_url: (args: Record<string, unknown>) => {
      if (typeof args.url !== 'string') throw new CommandRefused(missingKey('open_url', 'url'));
      if (!/^(https?|mailto|tel):/i.test(args.url)) {
        throw new CommandRefused('Failed to open URL: URL not allowed: only http, https, mailto and tel addresses open');
      }
      return { success: true, url: args.url };
    },
    check_version: (args: Record<string, unknown>) => {
      const params = this.params('check_version', args);
      const platform = this.text('check_version', params, 'platform');
      const current = this.text('check_version', params, 'current_version');
      return {
        platform, latest_version: '0.0.1', min_version: '0.0.1', update_message: '', download_url: '', release_notes: '',
        current_version: current, enable_purchase: true, ...this.version,
      };
    },
    get_packages: () => {
      this.signedIn('获取套餐列表失败: ');
      return this.packages;
    },
    validate_coupon: (args: Record<string, unknown>) => {
      const params = this.params('validate_coupon', args);
      const code = this.text('validate_coupon', params, 'coupon_code')!;
      const amount = this.number('validate_coupon', params, 'order_amount')!;
      const discount = this.coupons[code];
      if (discount === undefined) return { valid: false, coupon_id: 0, amount, discount_amount: 0, final_amount: amount, message: '优惠券不存在' };
      const final = Math.max(0, Math.round(amount * 100) - discount);
      return { valid: true, coupon_id: 7, amount, discount_amount: discount, final_amount: final, message: `已优惠 ${discount / 100} 元` };
    },
    create_payment_order: (args: Record<string, unknown>) => {
      const params = this.params('create_payment_order', args);
      const orderId = this.text('create_payment_order', params, 'order_id')!;
      const original = this.number('create_payment_order', params, 'original_amount')!;
      this.text('create_payment_order', params, 'order_snapshot');
      const coupon = this.text('create_payment_order', params, 'coupon_code', false);
      this.signedIn('创建支付订单失败: ');
      const discount = coupon === undefined ? 0 : (this.coupons[coupon] ?? 0) / 100;
      const paid = Math.max(0, original - discount);
      const id = `po-${this.orders.size + 1}`;
      this.orders.set(id, { params, paid: paid === 0 });
      return {
        payment_order_id: id, order_id: orderId, status: paid === 0 ? 'completed' : 'pending', original_amount: original,
        discount_amount: discount, paid_amount: paid, payment_url: '', message: '订单已创建',
      };
    },
    get_enabled_payment_platforms: () => this.platforms,
    create_payment_checkout: (args: Record<string, unknown>) => {
      const params = this.params('create_payment_checkout', args);
      const id = this.text('create_payment_checkout', params, 'payment_order_id')!;
      const type = this.text('create_payment_checkout', params, 'payment_type', false) ?? '';
      if (!this.orders.has(id)) throw new CommandRefused('创建支付Checkout失败: RPC error: 订单不存在');
      return { payment_order_id: id, session_id: '', trade_no: `T-${id}`, message: '', ...this.checkouts[type] };
    },
    get_payment_order_status: (args: Record<string, unknown>) => {
      if (typeof args.paymentOrderId !== 'string') throw new CommandRefused(missingKey('get_payment_order_status', 'paymentOrderId'));
      const order = this.orders.get(args.paymentOrderId);
      if (!order) throw new CommandRefused('获取支付订单状态失败: RPC error: 订单不存在');
      return { payment_order_id: args.paymentOrderId, status: order.paid ? 'completed' : 'pending', is_paid: order.paid, message: '' };
    },
    get_user_payment_orders: (args: Record<string, unknown>) => {
      const params = this.params('get_user_payment_orders', args);
      this.page('get_user_payment_orders', params);
      const status = this.text('get_user_payment_orders', params, 'status', false);
      const orders = status === undefined ? this.paymentOrders : this.paymentOrders.filter((order) => order.status === status);
      return { orders, total_pages: this.orderPages, page: params.page ?? 1 };
    },
    get_my_invitations: (args: Record<string, unknown>) => {
      const params = this.params('get_my_invitations', args);
      this.page('get_my_invitations', params);
      const active = this.invitations.filter((user) => user.is_active === true).length;
      return { users: this.invitations, total_count: this.invitations.length, active_count: active, total_pages: this.invitationPages };
    },
    get_my_feedbacks: (args: Record<string, unknown>) => {
      const params = this.params('get_my_feedbacks', args);
      this.page('get_my_feedbacks', params);
      const status = this.text('get_my_feedbacks', params, 'status', false);
      return { feedbacks: status === undefined ? this.feedbacks : this.feedbacks.filter((item) => item.status === status) };
    },
    submit_feedback: (args: Record<string, unknown>) => {
      const params = this.params('submit_feedback', args);
      const content = this.text('submit_feedback', params, 'content')!;
      const platform = this.text('submit_feedback', params, 'platform')!;
      this.feedbacks.unshift({ id: `fb-${this.feedbacks.length + 1}`, content, platform, status: 'pending', created_at: '2026-05-06T07:08:00Z' });
      return { success: true, message: '反馈已提交' };
    },
    bind_sales_channel: (args: Record<string, unknown>) => {
      const params = this.params('bind_sales_channel', args);
      this.text('bind_sales_channel', params, 'sales_invite_code');
      this.signedIn('绑定渠道失败: ');
      return this.salesChannelReply;
    },
    bind_email: (args: Record<string, unknown>) => {
      const params = this.params('bind_email', args);
      for (const key of ['email', 'password', 'verify_code']) this.text('bind_email', params, key);
      this.signedIn('绑定邮箱失败: ');
      if (params.verify_code !== SECRETS.emailCode) throw new CommandRefused('绑定邮箱失败: RPC error: 邮箱验证码错误');
      // The native side keeps a returned token whatever the reply says.
      if (typeof this.bindReply.token === 'string') this.jwt = this.bindReply.token;
      return this.bindReply;
    },
  };
}
