import { invokeCommand } from '../shell/bridge';
import { VERSION } from '../shell/constants';
import { versionPlatform } from './format';

export interface UpdateInfo {
  force_update: boolean;
  update_message: string;
  download_url: string;
  release_notes: string;
  latest_version: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** Asks whether this version should be updated; resolves with what the dialog shows, or null. */
export async function checkVersion(userAgent: string): Promise<UpdateInfo | null> {
  try {
    const reply = (await invokeCommand('check_version', {
      params: { platform: versionPlatform(userAgent), current_version: VERSION },
    })) as Record<string, unknown> | null;
    if (reply?.needs_update !== true && reply?.force_update !== true) return null;
    return {
      force_update: reply.force_update === true,
      update_message: text(reply.update_message),
      download_url: text(reply.download_url),
      release_notes: text(reply.release_notes),
      latest_version: text(reply.latest_version),
    };
  } catch (error) {
    console.error('检查版本更新失败:', error);
    return null;
  }
}
