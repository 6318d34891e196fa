import { readFileSync } from 'node:fs';

// The page's two deployment settings. The build system generates them as a JSON file and names it
// in ORV_PAGE_SETTINGS_JSON; a build without that file gets empty values.
export interface PageSettings {
  startupDomain: string;
  guestEmailSuffix: string;
}

export function loadPageSettings(file = process.env.ORV_PAGE_SETTINGS_JSON): PageSettings {
  if (!file) return { startupDomain: '', guestEmailSuffix: '' };
  const raw: unknown = JSON.parse(readFileSync(file, 'utf8'));
  const record = (raw ?? {}) as Record<string, unknown>;
  const settings: PageSettings = {
    startupDomain: record.startupDomain as string,
    guestEmailSuffix: record.guestEmailSuffix as string,
  };
  for (const [key, value] of Object.entries(settings)) {
    if (typeof value !== 'string') throw new Error(`${file}: "${key}" must be a text`);
  }
  return settings;
}
