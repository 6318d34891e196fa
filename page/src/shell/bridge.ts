// The page's only way out: named commands answered by the native shell. A call posts the JSON text
// {cmd, args} to the "ipc" script message handler; the reply is the JSON text
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.

export type CommandArgs = Record<string, unknown>;

interface IpcHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
  }
}

/** Turns the shell's reply text into the command's value, or throws the error text. */
export function parseReply(cmd: string, reply: unknown): unknown {
  const malformed = `malformed reply to command \`${cmd}\``;
  if (typeof reply !== 'string') throw malformed;
  let envelope: unknown;
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw malformed;
  }
  if (typeof envelope !== 'object' || envelope === null || Array.isArray(envelope)) throw malformed;
  const fields = envelope as Record<string, unknown>;
  if (fields.ok === true && 'value' in fields) return fields.value;
  if (fields.ok === false && typeof fields.error === 'string') throw fields.error;
  throw malformed;
}

function describe(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with its error text. Members of
 * `args` whose value is undefined are left out.
 */
export async function invokeCommand<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const ipc = window.webkit?.messageHandlers?.ipc;
  if (!ipc) throw `command \`${cmd}\` failed: no native bridge`;
  let reply: unknown;
  try {
    reply = await ipc.postMessage(JSON.stringify({ cmd, args }));
  } catch (reason) {
    throw describe(reason);
  }
  return parseReply(cmd, reply) as T;
}
