import { invokeCommand } from '../shell/bridge';

export interface Captcha {
  captcha_id: string;
  /** Always a data URL: an image from the page itself never causes a request. */
  src: string;
}

const DATA_IMAGE = 'data:image/';

/**
 * The image as a data URL. Anything that is not one already is taken as Base64 PNG data, so an
 * address in its place (http:, file:, ...) loads nothing.
 */
export function captchaSource(image: string): string {
  return image.startsWith(DATA_IMAGE) ? image : `data:image/png;base64,${image}`;
}

/** A `get_verification_code` result that holds both members, or null. */
export function readCaptcha(reply: unknown): Captcha | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const { captcha_id: id, captcha_image: image } = reply as Record<string, unknown>;
  if (id === undefined || id === null || typeof image !== 'string') return null;
  return { captcha_id: String(id), src: captchaSource(image) };
}

/** Fetches a captcha; resolves with null for a reply of the wrong shape, rejects with the command's error. */
export async function fetchCaptcha(): Promise<Captcha | null> {
  return readCaptcha(await invokeCommand('get_verification_code'));
}
