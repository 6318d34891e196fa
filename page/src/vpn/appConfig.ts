import { invokeCommand } from '../shell/bridge';
import { StorageKey, local } from '../shell/storage';

interface ConfigEntry {
  config_key: string;
  config_value: string;
}

async function readConfigs(category?: string): Promise<ConfigEntry[]> {
  const reply = (await invokeCommand('get_app_config', { category })) as { configs?: unknown } | null;
  return Array.isArray(reply?.configs) ? (reply.configs as ConfigEntry[]) : [];
}

const valueOf = (configs: ConfigEntry[], key: string) => configs.find((entry) => entry?.config_key === key)?.config_value;

export interface TabConfig {
  announcements: string[];
  telegram: string;
}

/** The server configuration of the VPN tab; also keeps the two addresses in storage. */
export async function loadTabConfig(): Promise<TabConfig | null> {
  try {
    const webview = valueOf(await readConfigs('webview'), StorageKey.WEBVIEW_URL);
    if (webview) local.set(StorageKey.WEBVIEW_URL, webview);
    const configs = await readConfigs();
    for (const entry of configs) console.log(`${entry?.config_key}: ${entry?.config_value}`);
    const homepage = valueOf(configs, StorageKey.HOMEPAGE_URL);
    if (homepage) local.set(StorageKey.HOMEPAGE_URL, homepage);
    const announcement = valueOf(configs, 'announcement');
    return {
      announcements: (typeof announcement === 'string' ? announcement : '')
        .split(',')
        .map((piece) => piece.trim())
        .filter(Boolean),
      telegram: String(valueOf(configs, 'tg') ?? ''),
    };
  } catch (error) {
    console.error('获取应用配置失败:', error);
    return null;
  }
}

/** The homepage to open after a connect: the stored one, else the server's (then stored). */
export async function homepageUrl(): Promise<string | null> {
  const stored = local.get(StorageKey.HOMEPAGE_URL);
  if (stored) return stored;
  const found = valueOf(await readConfigs(), StorageKey.HOMEPAGE_URL);
  if (!found) return null;
  local.set(StorageKey.HOMEPAGE_URL, found);
  return found;
}

/** The profile's read of the whole configuration, logged entry by entry; resolves with the Telegram link. */
export async function loadTelegramLink(): Promise<string> {
  try {
    const configs = await readConfigs();
    console.log('[Profile] 应用配置:');
    for (const entry of configs) console.log(`${entry?.config_key}: ${entry?.config_value}`);
    console.log('[Profile] 应用配置结束');
    return String(valueOf(configs, 'tg') ?? '');
  } catch (error) {
    console.error('获取应用配置失败:', error);
    return '';
  }
}
