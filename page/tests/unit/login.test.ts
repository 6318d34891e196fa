import { describe, expect, it } from 'vitest';
import { createTranslator } from '../../src/i18n';
import { captchaSource, readCaptcha } from '../../src/auth/captcha';
import { extractErrorMessage } from '../../src/auth/messages';
import { checkLogin, checkRegister, checkSendCode, isEmail } from '../../src/auth/rules';
import { deviceParams, guestDeviceParams } from '../../src/shell/registration';

const zh = createTranslator('zh');
const t = (key: string) => zh.t(key);

describe('login screen rules', () => {
  it.each([
    ['a.b-c_d@mail.example.com', true],
    ['user@mail.cn', true],
    ['user@mail.c', false], // one letter after the last point
    ['user@mail.c0', false],
    ['user+tag@mail.com', false],
    ['user@@mail.com', false],
    ['@mail.com', false],
    ['user@mail', false],
    [' user@mail.com', false],
  ])('e-mail %j is %s', (email, ok) => {
    expect(isEmail(email)).toBe(ok);
  });

  const login = { email: 'user@mail.com', password: 'abcdef', captchaCode: 'x', hasCaptcha: true };
  it.each([
    ['5 characters', { password: 'abcde' }, 'errors.passwordLength'],
    ['6 characters', { password: 'abcdef' }, null],
    ['12 characters', { password: 'abcdefghijkl' }, null],
    ['13 characters', { password: 'abcdefghijklm' }, 'errors.passwordLength'],
    ['6 characters outside the basic plane', { password: '😀😀😀😀😀😀' }, null],
    ['everything empty', { email: '', password: '', captchaCode: '' }, 'errors.fillAll'],
    ['no captcha code before a bad e-mail', { email: 'bad', captchaCode: '' }, 'errors.fillAll'],
    ['a bad e-mail before a short password', { email: 'bad', password: 'a' }, 'errors.invalidEmail'],
    ['a short password before a missing captcha', { password: 'a', hasCaptcha: false }, 'errors.passwordLength'],
    ['no captcha image', { hasCaptcha: false }, 'errors.needCaptcha'],
  ])('login with %s', (_name, change, expected) => {
    expect(checkLogin({ ...login, ...change })).toBe(expected);
  });

  const register = { email: 'user@mail.com', password: 'abcdef', confirmPassword: 'abcdef', emailCode: '123456', codeSent: true };
  it.each([
    ['all set', {}, null],
    ['an empty confirmation', { confirmPassword: '' }, 'errors.fillAll'],
    ['an empty e-mail code, not yet sent', { emailCode: '', codeSent: false }, 'errors.fillAll'],
    ['a bad e-mail before a mismatch', { email: 'x@y.z', confirmPassword: 'other1' }, 'errors.invalidEmail'],
    ['a long password before a mismatch', { password: 'a'.repeat(13) }, 'errors.passwordLength'],
    ['a mismatch before an unsent code', { confirmPassword: 'abcdeg', codeSent: false }, 'errors.passwordMismatch'],
    ['a typed code that was never sent', { codeSent: false }, 'errors.sendEmailFirst'],
  ])('registration with %s', (_name, change, expected) => {
    expect(checkRegister({ ...register, ...change })).toBe(expected);
  });

  it.each([
    [{ email: '', hasCaptcha: false, captchaCode: '' }, 'errors.enterEmail'],
    [{ email: 'bad', hasCaptcha: false, captchaCode: '' }, 'errors.invalidEmail'],
    [{ email: 'u@mail.com', hasCaptcha: false, captchaCode: 'x' }, 'errors.needCaptcha'],
    [{ email: 'u@mail.com', hasCaptcha: true, captchaCode: '' }, 'errors.enterCaptcha'],
    [{ email: 'u@mail.com', hasCaptcha: true, captchaCode: 'x' }, null],
  ])('code request %j gives %s', (request, expected) => {
    expect(checkSendCode(request)).toBe(expected);
  });
});

describe('extractErrorMessage', () => {
  it.each([
    ['the back end message after RPC error', '登录失败: RPC error: 验证码错误', '验证码错误'],
    ['only the rest of that line', '注册失败: RPC error: 邮箱已存在\nat call', '邮箱已存在'],
    ['a quoted message run', 'HTTP 400 {"error": {message: "x"}}', 'x'],
    ['the text itself otherwise', 'Command get_verification_code not found', 'Command get_verification_code not found'],
    ['an object message', { message: 'x' }, 'x'],
    ['an Error', new Error('登录失败: RPC error: 用户不存在'), '用户不存在'],
    ['an empty text', '', '操作失败，请重试'],
    ['"RPC error: " with nothing after it', '登录失败: RPC error: ', '登录失败: RPC error: '],
    ['anything else', 42, '操作失败，请重试'],
  ])('%s', (_name, error, expected) => {
    expect(extractErrorMessage(error, t)).toBe(expected);
  });
});

describe('captcha', () => {
  it.each([
    ['bare Base64 gets the PNG prefix', 'iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['a data URL stays as given', 'data:image/gif;base64,R0lGOD', 'data:image/gif;base64,R0lGOD'],
    ['an http address becomes data that loads nothing', 'http://127.0.0.1:9/c.png', 'data:image/png;base64,http://127.0.0.1:9/c.png'],
    ['a data URL of another kind is no image', 'data:text/html,<b>x</b>', 'data:image/png;base64,data:text/html,<b>x</b>'],
  ])('%s', (_name, image, src) => {
    expect(captchaSource(image)).toBe(src);
  });

  it.each([
    [{ captcha_id: 'c1', captcha_image: 'AAAA', expires_in: 300 }, { captcha_id: 'c1', src: 'data:image/png;base64,AAAA' }],
    [{ captcha_id: 'c1' }, null],
    [{ captcha_image: 'AAAA' }, null],
    ['text', null],
    [null, null],
  ])('reads %j', (reply, expected) => {
    expect(readCaptcha(reply)).toEqual(expected);
  });
});

describe('device registration records', () => {
  const ID = 'id-1';
  const common = { device_id: ID, app_version: '0.0.1', is_emulator: false };
  it.each([
    ['Windows 10', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', { os: 'Windows', os_version: '10', device_model: 'Windows 10/11' }],
    ['Windows 8.1', 'Mozilla/5.0 (Windows NT 6.3; WOW64)', { os: 'Windows', os_version: '8.1', device_model: 'Windows 8.1' }],
    ['Windows 7', 'Mozilla/5.0 (Windows NT 6.1)', { os: 'Windows', os_version: '7', device_model: 'Windows 7' }],
    ['an older Windows', 'Mozilla/5.0 (Windows NT 5.1)', { os: 'Windows', os_version: '5.1', device_model: 'Windows' }],
    ['a MacBook', 'Mozilla/5.0 (MacBook; Intel Mac OS X 10_15_7)', { os: 'macOS', os_version: '10.15.7', device_model: 'MacBook' }],
    ['a Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit', { os: 'macOS', os_version: '14.2', device_model: 'Mac' }],
    ['Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', { os: 'Windows', device_model: 'Unknown' }],
  ])('%s', (_name, userAgent, expected) => {
    const params = deviceParams(userAgent, ID);
    expect(params).toEqual({ ...common, ...expected });
    expect(JSON.parse(JSON.stringify(params))).not.toHaveProperty('device_name');
    if (!('os_version' in expected)) expect(JSON.parse(JSON.stringify(params))).not.toHaveProperty('os_version');
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0)', 'Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)', 'macOS'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Windows'],
  ])('guest record for %s', (userAgent, os) => {
    expect(guestDeviceParams(userAgent, ID)).toEqual({ os, ...common });
  });
});
