import { afterEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand } from '../../src/shell/bridge';

function installBridge(postMessage: (message: string) => Promise<unknown>) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { ipc: { postMessage: spy } } };
  return spy;
}

afterEach(() => {
  delete window.webkit;
});

describe('invokeCommand', () => {
  it('posts the command name and its arguments as one JSON text', async () => {
    const post = installBridge(async () => '{"ok":true,"value":null}');
    await invokeCommand('set_jwt_token', { token: null, skipped: undefined });
    await invokeCommand('vpn_status');
    expect(post.mock.calls.map(([message]) => message)).toEqual([
      '{"cmd":"set_jwt_token","args":{"token":null}}',
      '{"cmd":"vpn_status","args":{}}',
    ]);
  });

  const MALFORMED = 'malformed reply to command `get_packages`';
  it.each([
    ['an object value', '{"ok":true,"value":{"a":[1,2]}}', { resolves: { a: [1, 2] } }],
    ['a null value', '{"ok":true,"value":null}', { resolves: null }],
    ['a text value', '{"ok":true,"value":"hi"}', { resolves: 'hi' }],
    ['the error text', '{"ok":false,"error":"获取套餐列表失败: RPC error: boom"}', { rejects: '获取套餐列表失败: RPC error: boom' }],
    ['success without a value', '{"ok":true}', { rejects: MALFORMED }],
    ['failure without a text error', '{"ok":false,"error":{"code":1}}', { rejects: MALFORMED }],
    ['ok that is not a boolean', '{"ok":"true","value":1}', { rejects: MALFORMED }],
    ['an envelope that is an array', '[true,1]', { rejects: MALFORMED }],
    ['a reply that is not JSON', 'ok', { rejects: MALFORMED }],
    ['a reply that is not a text', undefined, { rejects: MALFORMED }],
    ['a reply that is an object', { ok: true, value: 1 }, { rejects: MALFORMED }],
  ])('answers %s', async (_name, reply, outcome) => {
    installBridge(async () => reply);
    const call = invokeCommand('get_packages');
    if ('resolves' in outcome) await expect(call).resolves.toEqual(outcome.resolves);
    else await expect(call).rejects.toBe(outcome.rejects);
  });

  it('rejects with a text when the bridge itself fails or is missing', async () => {
    installBridge(async () => {
      throw new Error('handler gone');
    });
    await expect(invokeCommand('vpn_status')).rejects.toBe('handler gone');
    delete window.webkit;
    await expect(invokeCommand('vpn_status')).rejects.toBe('command `vpn_status` failed: no native bridge');
  });
});
