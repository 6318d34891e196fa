import { invokeCommand } from '../shell/bridge';
import { STARTUP_DOMAIN } from '../shell/constants';
import { errorText } from '../shell/errors';
import { StorageKey, local } from '../shell/storage';
import { UsageEvent, trackEvent } from '../shell/usage';

interface ProbeResult {
  address: string;
  ip: string;
  duration_ms: number;
  success: boolean;
  error?: string;
}

interface Discovery {
  results: ProbeResult[];
  fastest: { address: string; ip: string } | null;
}

function readDiscovery(reply: unknown): Discovery {
  const record = (typeof reply === 'object' && reply !== null ? reply : {}) as Partial<Discovery>;
  return {
    results: Array.isArray(record.results) ? record.results : [],
    fastest: record.fastest && typeof record.fastest === 'object' ? record.fastest : null,
  };
}

function reportDiscovery(discovery: Discovery, domain: string) {
  console.log('[App] 测速结果:', discovery);
  const { fastest, results } = discovery;
  if (fastest) console.log(`[App] 已选择最快节点: ${fastest.address} (IP: ${fastest.ip})`);
  else console.warn('[App] 未找到可用节点，将使用默认服务器');
  for (const result of results) {
    console.log(
      result.success
        ? `  ✓ ${result.address} (${result.ip}): ${result.duration_ms}ms`
        : `  ✗ ${result.address} (${result.ip}): ${result.error || '失败'}`,
    );
  }
  trackEvent(UsageEvent.ACTION_ENTRY_SPEED_TEST, {
    domain,
    best_address: fastest?.address ?? null,
    best_ip: fastest?.ip ?? null,
    results: results.map(({ address, ip, duration_ms, success }) => ({ address, ip, duration_ms, success })),
  });
}

/** Once per installation: a sales-channel code on the clipboard is kept and reported. */
async function detectInstallChannel() {
  if (local.get(StorageKey.CHANNEL_INSTALLED) !== null) {
    console.log('[渠道] 已经上报过 install 事件，跳过');
    return;
  }
  try {
    console.log('[渠道] 检测粘贴板渠道码...');
    const found = (await invokeCommand('read_channel_from_clipboard')) as {
      success?: boolean;
      invite_code?: string;
      reason?: string;
    } | null;
    if (!found?.success || typeof found.invite_code !== 'string') {
      console.log('[渠道] 未检测到有效渠道码:', found?.reason);
      return;
    }
    local.set(StorageKey.CHANNEL_INVITE_CODE, found.invite_code);
    console.log('[渠道] 检测到渠道码:', found.invite_code);
    console.log('[渠道] 上报 install 事件...');
    const reply = (await invokeCommand('report_sales_event', {
      inviteCode: found.invite_code,
      eventType: 'install',
    })) as { success?: boolean } | null;
    if (reply?.success === true) {
      console.log('[渠道] install 事件上报成功');
      local.set(StorageKey.CHANNEL_INSTALLED, 'true');
    } else {
      console.log('[渠道] install 事件上报失败');
    }
  } catch (error) {
    console.error('[渠道] 渠道检测或上报失败:', error);
  }
}

/**
 * The start-up work before the first screen: back-end discovery, then the install channel.
 * Never fails; a discovery failure skips the rest and is only reported.
 */
export async function runStartup(domain: string = STARTUP_DOMAIN): Promise<void> {
  let failure: string | null = null;
  console.log('[App] 开始初始化，获取域名配置并测速...');
  try {
    const discovery = readDiscovery(await invokeCommand('fetch_domain_items_and_speedtest', { domain }));
    reportDiscovery(discovery, domain);
    await detectInstallChannel();
  } catch (error) {
    failure = errorText(error);
    console.error('[App] 初始化失败:', failure);
  }
  if (failure !== null) console.warn('[App] 初始化有错误，但继续运行:', failure);
}
