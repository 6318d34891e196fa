import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetUsageDeviceIdCache } from '../../src/shell/device';
import { UsageEvent, trackEvent, trackEventParams } from '../../src/shell/usage';
import { settle, stubBridge } from './stub-bridge';

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('fallback_device_id', 'fallback_1_abc');
  localStorage.setItem('device_id', '0f8fad5b-d9cb-469f-a165-70867728950e');
  resetUsageDeviceIdCache();
});

afterEach(() => {
  delete window.webkit;
});

describe('usage events', () => {
  it('names the nineteen events', () => {
    expect(UsageEvent).toEqual({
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
    });
  });

  // happy-dom's user agent is an X11 Linux one.
  const base = { device_id: 'fallback_1_abc', os: 'Linux', os_version: 'Linux', device_model: 'PC', app_version: '0.0.1' };
  it.each([
    ['without data, no data key at all', UsageEvent.PAGE_HOME, undefined, { ...base, event: 'page_home' }],
    ['with data as JSON text', UsageEvent.ACTION_LOGIN, { email: 'a@b.cd' }, { ...base, event: 'action_login', data: '{"email":"a@b.cd"}' }],
    [
      'with nested data and nulls',
      UsageEvent.ACTION_ENTRY_SPEED_TEST,
      { domain: 'd.example', best_address: null, best_ip: null, results: [{ address: 'a', ip: '1', duration_ms: 3, success: true }] },
      {
        ...base,
        event: 'action_entry_speed_test',
        data: '{"domain":"d.example","best_address":null,"best_ip":null,"results":[{"address":"a","ip":"1","duration_ms":3,"success":true}]}',
      },
    ],
    ['with empty data', UsageEvent.ACTION_PURCHASE, {}, { ...base, event: 'action_purchase', data: '{}' }],
  ])('parameters %s', (_name, event, data, expected) => {
    const params = trackEventParams(event, data);
    expect(params).toStrictEqual(expected);
  });

  it('sends track_event with the parameters and returns before the reply', async () => {
    let answer: (reply: string) => void = () => {};
    const calls = stubBridge(() => new Promise((resolve) => (answer = resolve)));
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});

    expect(trackEvent(UsageEvent.ACTION_LOGIN, { email: 'a@b.cd' })).toBeUndefined();
    expect(calls).toEqual([{ cmd: 'track_event', args: { params: trackEventParams(UsageEvent.ACTION_LOGIN, { email: 'a@b.cd' }) } }]);
    expect(log.mock.calls.map(([first]) => first)).toEqual(['[TrackEvent] 上报事件:']);

    answer('{"ok":true,"value":{"success":true,"event_id":"e-9"}}');
    await settle();
    expect(log.mock.calls[1]).toEqual(['[TrackEvent] 上报成功:', 'action_login', { success: true, event_id: 'e-9' }]);
  });

  it('only logs a failed report', async () => {
    stubBridge(async () => '{"ok":false,"error":"追踪事件失败: RPC error: down"}');
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    trackEvent(UsageEvent.PAGE_ENTRY);
    await settle();
    expect(error.mock.calls).toEqual([['[TrackEvent] 上报失败:', 'page_entry', '追踪事件失败: RPC error: down']]);
  });
});
