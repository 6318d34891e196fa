import { invokeCommand } from './bridge';
import { VERSION } from './constants';
import { getDeviceId } from './device';

export interface RegisterDeviceParams {
  os: string;
  device_id: string;
  os_version?: string;
  device_model?: string;
  app_version: string;
  is_emulator: boolean;
}

const WINDOWS_MODELS: [string, string][] = [
  ['Windows NT 10', 'Windows 10/11'],
  ['Windows NT 6.3', 'Windows 8.1'],
  ['Windows NT 6.2', 'Windows 8'],
  ['Windows NT 6.1', 'Windows 7'],
];
const WINDOWS_VERSIONS: Record<string, string> = { '10.0': '10', '6.3': '8.1', '6.2': '8', '6.1': '7' };

/** The full record that the VPN tab registers; a user agent that is neither counts as Windows. */
export function deviceParams(userAgent: string, deviceId: string): RegisterDeviceParams {
  const common = { device_id: deviceId, app_version: VERSION, is_emulator: false };
  if (userAgent.includes('Win')) {
    const model = WINDOWS_MODELS.find(([marker]) => userAgent.includes(marker))?.[1] ?? 'Windows';
    const nt = /Windows NT (\d+(?:\.\d+)*)/.exec(userAgent)?.[1];
    const osVersion = nt === undefined ? undefined : (WINDOWS_VERSIONS[nt] ?? nt);
    return { os: 'Windows', ...common, os_version: osVersion, device_model: model };
  }
  if (userAgent.includes('Mac')) {
    const model = userAgent.includes('MacBook') ? 'MacBook' : userAgent.includes('iMac') ? 'iMac' : 'Mac';
    const version = /Mac OS X (\d+(?:[._]\d+)*)/.exec(userAgent)?.[1]?.replace(/_/g, '.');
    return { os: 'macOS', ...common, os_version: version, device_model: model };
  }
  return { os: 'Windows', ...common, device_model: 'Unknown' };
}

/** The short record sent right after a guest account was made. */
export function guestDeviceParams(userAgent: string, deviceId: string): RegisterDeviceParams {
  const os = userAgent.includes('Win') ? 'Windows' : userAgent.includes('Mac') ? 'macOS' : 'Windows';
  return { os, device_id: deviceId, app_version: VERSION, is_emulator: false };
}

/** Registers this device; the outcome is only logged. */
export async function registerDevice(params: RegisterDeviceParams): Promise<void> {
  try {
    await invokeCommand('register_device', { params });
    console.log('设备注册成功');
  } catch (error) {
    console.error('设备注册失败:', error);
  }
}

export const registerThisDevice = () => registerDevice(deviceParams(navigator.userAgent, getDeviceId()));
export const registerGuestDevice = () => registerDevice(guestDeviceParams(navigator.userAgent, getDeviceId()));
