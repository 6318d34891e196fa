import { invokeCommand } from './bridge';
import { VERSION } from './constants';
import { getUsageDeviceId } from './device';
import { getPlatformInfo } from './platform';

export const UsageEvent = {
  PAGE_LOGIN: 'page_login',
  PAGE_REGISTER: 'page_register',
  PAGE_HOME: 'page_home',
  PAGE_PROFILE: 'page_profile',
  PAGE_NODE: 'page_node',
  PAGE_ENTRY: 'page_entry',
  ACTION_WEBSITE: 'action_website',
  ACTION_LOGIN: 'action_login',
  ACTION_REGISTER: 'action_register',
  ACTION_GUEST_LOGIN: 'action_guest_login',
  ACTION_LOGOUT: 'action_logout',
  ACTION_PURCHASE: 'action_purchase',
  ACTION_SELECT_NODE: 'action_select_node',
  ACTION_REFRESH_NODES: 'action_refresh_nodes',
  ACTION_SPEED_TEST: 'action_speed_test',
  ACTION_BATCH_SPEED_TEST: 'action_batch_speed_test',
  ACTION_SMART_MATCH: 'action_smart_match',
  ACTION_CONNECT_NODE: 'action_connect_node',
  ACTION_ENTRY_SPEED_TEST: 'action_entry_speed_test',
} as const;

export type UsageEventName = (typeof UsageEvent)[keyof typeof UsageEvent];

export interface TrackEventParams {
  device_id: string;
  event: string;
  data?: string;
  os: string;
  os_version: string;
  device_model: string;
  app_version: string;
}

export function trackEventParams(event: UsageEventName, data?: object): TrackEventParams {
  const platform = getPlatformInfo();
  return {
    device_id: getUsageDeviceId(),
    event,
    ...(data === undefined ? {} : { data: JSON.stringify(data) }),
    os: platform.os,
    os_version: platform.osVersion,
    device_model: platform.deviceModel,
    app_version: VERSION,
  };
}

/** Reports a usage event. Returns at once; the outcome is only logged. */
export function trackEvent(event: UsageEventName, data?: object): void {
  const params = trackEventParams(event, data);
  console.log('[TrackEvent] 上报事件:', event, params);
  invokeCommand('track_event', { params }).then(
    (reply) => console.log('[TrackEvent] 上报成功:', event, reply),
    (error) => console.error('[TrackEvent] 上报失败:', event, error),
  );
}
