import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { loadPageSettings } from '../../settings';

describe('page settings from the generated file', () => {
  const dir = mkdtempSync(join(tmpdir(), 'page-settings-'));
  const file = (name: string, text: string) => {
    const path = join(dir, name);
    writeFileSync(path, text);
    return path;
  };

  it('reads both values', () => {
    const path = file('ok.json', '{"startupDomain":"boot.example","guestEmailSuffix":"@guest.example"}');
    expect(loadPageSettings(path)).toEqual({ startupDomain: 'boot.example', guestEmailSuffix: '@guest.example' });
  });

  it('gives empty values without a file name', () => {
    expect(loadPageSettings('')).toEqual({ startupDomain: '', guestEmailSuffix: '' });
  });

  it.each([
    ['a missing value', '{"startupDomain":"boot.example"}', /"guestEmailSuffix" must be a text/],
    ['a value that is not a text', '{"startupDomain":7,"guestEmailSuffix":""}', /"startupDomain" must be a text/],
    ['text that is not JSON', 'startupDomain=x', /JSON/],
  ])('refuses %s', (_name, text, message) => {
    expect(() => loadPageSettings(file('bad.json', text))).toThrow(message);
  });

  it('refuses a file that is not there', () => {
    expect(() => loadPageSettings(join(dir, 'absent.json'))).toThrow(/ENOENT/);
  });
});
