import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { defineComponent, h } from 'vue';
import { mount } from '@vue/test-utils';
import I18NextVue, { useTranslation } from 'i18next-vue';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  NAMESPACES,
  createTranslator,
  initialLanguage,
  otherLanguage,
  resources,
  switchLanguage,
} from '../../src/i18n';

function keysOf(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'string' ? [prefix + key] : keysOf(value as object, `${prefix}${key}.`),
  );
}

beforeEach(() => localStorage.clear());

describe('language choice', () => {
  it.each([
    [null, 'zh-CN', 'zh'],
    [null, 'zh', 'zh'],
    [null, 'zh-TW', 'zh'],
    [null, 'de', 'en'],
    [null, 'en-US', 'en'],
    [null, undefined, 'en'],
    ['fr', 'zh-CN', 'zh'],
    ['', 'de', 'en'],
    ['en', 'zh-CN', 'en'],
    ['zh', 'en-US', 'zh'],
    ['zh-CN', 'en-US', 'en'],
  ])('stored %j with web view %j gives %s', (stored, webView, expected) => {
    expect(initialLanguage(stored, webView)).toBe(expected);
  });

  it.each([
    ['zh', 'en'],
    ['zh-CN', 'en'],
    ['en', 'zh'],
    ['en-US', 'zh'],
  ])('the toggle turns %s into %s', (from, to) => expect(otherLanguage(from)).toBe(to));

  it('switches at once and stores the new language', async () => {
    const translator = createTranslator('zh');
    expect(translator.t('common:appName')).toBe('Tindrel加速器');
    await expect(switchLanguage(translator)).resolves.toBe('en');
    expect(translator.t('common:appName')).toBe('Tindrel');
    expect(localStorage.getItem('language')).toBe('en');
    await switchLanguage(translator);
    expect(translator.language).toBe('zh');
    expect(localStorage.getItem('language')).toBe('zh');
  });
});

describe('translation tables', () => {
  it('has the same keys in both languages, namespace by namespace', () => {
    expect(Object.keys(resources.zh)).toEqual([...NAMESPACES]);
    for (const ns of NAMESPACES) expect(keysOf(resources.en[ns]).sort()).toEqual(keysOf(resources.zh[ns]).sort());
  });

  it('holds the common texts', () => {
    const errorCodes = [
      'ALREADY_CONNECTED', 'API_PORT_IN_USE', 'API_START_FAILED', 'API_TIMEOUT', 'API_HEALTH_CHECK_FAILED',
      'TAVRO_NOT_FOUND', 'VPN_START_FAILED', 'VPN_STOP_FAILED', 'VPN_STATUS_FAILED',
    ];
    expect(keysOf(resources.zh.common).sort()).toEqual(
      [
        'appName',
        ...['confirm', 'cancel', 'save', 'close'].map((action) => `actions.${action}`),
        'language.zh', 'language.en', 'language.toggle',
        ...errorCodes.map((code) => `errors.${code}`),
        'status.connected', 'status.disconnected',
      ].sort(),
    );
    for (const lng of ['zh', 'en'] as const) {
      for (const key of keysOf(resources[lng].common)) expect(createTranslator(lng).t(`common:${key}`)).not.toBe('');
    }
  });

  const zh = createTranslator('zh');
  const en = createTranslator('en');
  it.each([
    ['common:appName', {}, 'Tindrel加速器', 'Tindrel'],
    ['common:errors.TAVRO_NOT_FOUND', {}, '未找到核心程序，请检查安装', 'Core binary not found, please check installation'],
    ['home:nodeSelector.latency', { value: 42, quality: 'Q' }, '42ms Q', '42ms Q'],
    ['home:nodeSelector.quality.excellent', {}, '优秀', 'Excellent'],
    ['home:nodeSelector.quality.good', {}, '良好', 'Good'],
    ['home:nodeSelector.quality.average', {}, '一般', 'Average'],
    ['home:nodeSelector.quality.poor', {}, '较差', 'Poor'],
    ['home:errors.connectFailed', { error: 'x' }, '连接失败：x', 'Connection failed: x'],
    ['home:errors.trafficExhausted', {}, '用户流量已耗尽', 'Traffic quota exhausted'],
    ['home:trafficExhausted.continueWithLimit', {}, '低速模式（连接）', 'Low-Speed Mode (Connect)'],
    ['home:account.expire.date', { date: '2026-01-02', days: 3 }, '2026-01-02 (剩余3天)', '2026-01-02 (3 days left)'],
    ['login:errors.passwordLength', {}, '密码长度需为6-12位', 'Password length must be 6-12 characters'],
  ])('%s', (key, values, zhText, enText) => {
    expect(zh.t(key, values)).toBe(zhText);
    expect(en.t(key, values)).toBe(enText);
  });

  it('falls back to English for a language it does not have', async () => {
    const translator = createTranslator('zh');
    await translator.changeLanguage('de');
    expect(translator.t('common:appName')).toBe('Tindrel');
  });
});

describe('back-end texts in the page', () => {
  const hostile = '<img src=x onerror="window.pwned=1">RPC error: <b>bad</b>';

  it('are inserted unescaped by the tables and escaped by the text binding', () => {
    const translator = createTranslator('zh');
    expect(translator.t('home:errors.connectFailed', { error: hostile })).toBe(`连接失败：${hostile}`);

    const Shown = defineComponent(() => {
      const { t } = useTranslation();
      return () => h('p', t('home:errors.connectFailed', { error: hostile }));
    });
    const wrapper = mount(Shown, { global: { plugins: [[I18NextVue, { i18next: translator }]] } });
    expect(wrapper.text()).toBe(`连接失败：${hostile}`);
    expect(wrapper.find('img').exists()).toBe(false);
    expect(wrapper.find('b').exists()).toBe(false);
  });

  it('never reach an HTML sink in the page sources', () => {
    const sources = (dir: string): string[] =>
      readdirSync(dir).flatMap((name) => {
        const path = join(dir, name);
        return statSync(path).isDirectory() ? sources(path) : [path];
      });
    const sinks = /v-html|innerHTML|outerHTML|insertAdjacentHTML|allow-?html|document\.write/i;
    const offenders = sources(join(__dirname, '../../src'))
      .filter((path) => /\.(ts|vue)$/.test(path))
      .filter((path) => sinks.test(readFileSync(path, 'utf8')));
    expect(offenders).toEqual([]);
  });
});
