import { invokeCommand } from './bridge';

/**
 * Opens an address outside the page (browser, mail client) through the shell; the page itself
 * never navigates. A refusal is only logged, with the caller's line.
 */
export async function openExternal(url: string, failureLine: string): Promise<void> {
  try {
    await invokeCommand('open_url', { url });
  } catch (error) {
    console.error(failureLine, error);
  }
}
