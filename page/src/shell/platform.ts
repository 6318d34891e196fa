export interface PlatformInfo {
  os: string;
  osVersion: string;
  deviceModel: string;
}

const WINDOWS_VERSIONS: Record<string, string> = {
  '10.0': 'Windows 10/11',
  '6.3': 'Windows 8.1',
  '6.2': 'Windows 8',
  '6.1': 'Windows 7',
};

export function platformFromUserAgent(userAgent: string): PlatformInfo {
  if (userAgent.includes('Win')) {
    const nt = /Windows NT (\d+\.\d+)/.exec(userAgent)?.[1];
    const osVersion = nt === undefined ? 'Windows NT' : (WINDOWS_VERSIONS[nt] ?? `Windows NT ${nt}`);
    return { os: 'Windows', osVersion, deviceModel: 'PC' };
  }
  if (userAgent.includes('Mac')) {
    const version = /Mac OS X (\d+(?:[._]\d+)*)/.exec(userAgent)?.[1]?.replace(/_/g, '.');
    const deviceModel = userAgent.includes('MacBook') ? 'MacBook' : userAgent.includes('iMac') ? 'iMac' : 'Mac';
    return { os: 'macOS', osVersion: version ? `macOS ${version}` : 'macOS', deviceModel };
  }
  if (userAgent.includes('Linux')) return { os: 'Linux', osVersion: 'Linux', deviceModel: 'PC' };
  return { os: 'unknown', osVersion: '', deviceModel: '' };
}

let platform: PlatformInfo | null = null;

/** The platform of this web view, worked out once per page load. */
export function getPlatformInfo(): PlatformInfo {
  return (platform ??= platformFromUserAgent(navigator.userAgent));
}
