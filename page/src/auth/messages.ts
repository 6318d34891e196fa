type Translate = (key: string) => string;

/**
 * The part of a failed command worth showing: the back end's message after "RPC error: ", else a
 * quoted `message: "..."` run, else the whole text.
 */
export function extractErrorMessage(error: unknown, t: Translate): string {
  let text: string;
  if (typeof error === 'string') text = error;
  else if (typeof (error as { message?: unknown } | null)?.message === 'string') text = (error as { message: string }).message;
  else return t('login:errors.operationFailed');
  const rpc = /RPC error: ([^\r\n]+)/.exec(text);
  if (rpc) return rpc[1];
  const quoted = /message: "([^"]+)"/.exec(text);
  if (quoted) return quoted[1];
  return text || t('login:errors.operationFailed');
}
