import { vi } from 'vitest';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * Puts a recording stand-in for the native bridge into the window. `reply` gives the envelope
 * text for a call; by default every call succeeds with null.
 */
export function stubBridge(reply: (call: Call) => Promise<string> = async () => '{"ok":true,"value":null}') {
  const calls: Call[] = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: vi.fn((message: string) => {
          const call = JSON.parse(message) as Call;
          calls.push(call);
          return reply(call);
        }),
      },
    },
  };
  return calls;
}

export const eventsOf = (calls: Call[]) =>
  calls.filter((call) => call.cmd === 'track_event').map((call) => (call.args.params as { event: string }).event);

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((done) => setTimeout(done, 0));
