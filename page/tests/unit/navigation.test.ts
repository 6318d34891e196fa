import { mount } from '@vue/test-utils';
import I18NextVue from 'i18next-vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTranslator } from '../../src/i18n';
import { createHomeNavigation, createNavigation } from '../../src/shell/navigation';
import HomeScreen from '../../src/screens/HomeScreen.vue';
import { eventsOf, settle, stubBridge, type Call } from './stub-bridge';

let calls: Call[];

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  calls = stubBridge();
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  delete window.webkit;
});

describe('sign-out', () => {
  it('forgets the session and nothing else', async () => {
    const kept = {
      device_id: '0f8fad5b-d9cb-469f-a165-70867728950e',
      fallback_device_id: 'fallback_1_abc',
      language: 'en',
      channel_invite_code: 'QD1',
      channel_installed: 'true',
      'app.webview.url': 'https://w.example',
      'app.homepage.url': 'https://h.example',
    };
    for (const [key, value] of Object.entries({ ...kept, jwt: 'secret-token' })) localStorage.setItem(key, value);
    sessionStorage.setItem('nodes_prefetched', '1');

    const navigation = createNavigation();
    navigation.loginSucceeded('secret-token');
    expect(navigation.state.screen).toBe('home');
    navigation.signOut();
    await settle();

    expect({ ...localStorage }).toEqual(kept);
    expect(sessionStorage.getItem('nodes_prefetched')).toBeNull();
    expect(navigation.state).toMatchObject({ screen: 'entry', token: null });
    expect(calls.filter((call) => call.cmd !== 'track_event')).toEqual([{ cmd: 'set_jwt_token', args: { token: null } }]);
    expect(eventsOf(calls)).toEqual(['action_logout']);
  });
});

describe('screen moves', () => {
  type Navigation = ReturnType<typeof createNavigation>;
  it.each<[string, (n: Navigation) => unknown, object, string[]]>([
    ['"登录" opens login in its mode', (n) => n.openLogin('login'), { screen: 'login', loginMode: 'login' }, ['page_login']],
    ['"注册" opens login in register mode', (n) => n.openLogin('register'), { screen: 'login', loginMode: 'register' }, ['page_register']],
    ['back from login', (n) => (n.openLogin('login'), n.backToEntry()), { screen: 'entry' }, ['page_login', 'page_entry']],
    ['guest login', (n) => n.guestLoggedIn('t1'), { screen: 'home', token: 't1' }, []],
    ['login success', (n) => (n.openLogin('login'), n.loginSucceeded('t2')), { screen: 'home', token: 't2' }, ['page_login']],
    ['start-up without a session', (n) => n.finishStartup(null), { screen: 'entry', starting: false }, ['page_entry']],
  ])('%s', async (_name, act, expected, events) => {
    const navigation = createNavigation();
    expect(navigation.state).toMatchObject({ starting: false, screen: 'entry', token: null, loginMode: 'login' });
    await act(navigation);
    await settle();
    expect(navigation.state).toMatchObject(expected);
    expect(eventsOf(calls)).toEqual(events);
  });

  it.each([
    ['hands the token to the shell, then opens home', '{"ok":true,"value":{"message":"JWT token set"}}', { screen: 'home', token: 'stored' }],
    ['stays on entry without an event when the shell refuses', '{"ok":false,"error":"Command set_jwt_token not found"}', { screen: 'entry', token: null }],
  ])('start-up with a stored session %s', async (_name, reply, expected) => {
    calls = stubBridge(async () => reply);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const navigation = createNavigation();
    await navigation.finishStartup('stored');
    expect(calls).toEqual([{ cmd: 'set_jwt_token', args: { token: 'stored' } }]);
    expect(navigation.state).toMatchObject(expected);
  });

  it('moves between sub-pages and builds the tab afresh when it shows again', () => {
    const home = createHomeNavigation();
    const generation = () => home.state.tabGeneration;
    const start = generation();
    home.openSubPage('packages');
    home.openPayment({ id: 7 });
    expect(home.state).toMatchObject({ subPage: 'payment', paymentPackage: { id: 7 } });
    home.back();
    expect(home.state).toMatchObject({ subPage: 'packages', paymentPackage: null });
    home.openPayment({ id: 8 });
    home.paymentCompleted();
    expect(home.state).toMatchObject({ subPage: 'orders', paymentPackage: null });
    expect(generation()).toBe(start);
    home.back();
    expect(home.state).toMatchObject({ tab: 'vpn', subPage: null });
    expect(generation()).toBeGreaterThan(start);
    // Orders reached from the VPN tab: "去购买套餐" closes to the profile tab.
    home.openSubPage('packages');
    home.openPayment({ id: 9 });
    home.paymentCompleted();
    const before = generation();
    home.closeToProfile();
    expect(home.state).toMatchObject({ tab: 'profile', subPage: null, paymentPackage: null });
    expect(generation()).toBeGreaterThan(before);
  });
});

describe('home screen', () => {
  let mounted: { unmount(): void } | null = null;
  // Vant's tab bar measures itself on timers during its first 300 ms; they must not outlive the
  // test environment.
  afterEach(async () => {
    mounted?.unmount();
    mounted = null;
    await new Promise((done) => setTimeout(done, 350));
  });
  async function mountHome() {
    const wrapper = mount(HomeScreen, { global: { plugins: [[I18NextVue, { i18next: createTranslator('zh') }]] } });
    mounted = wrapper;
    await settle();
    return wrapper;
  }
  const tab = (wrapper: Awaited<ReturnType<typeof mountHome>>, label: string) =>
    wrapper.findAll('.van-tabbar-item').find((item) => item.text().includes(label))!;

  it('starts on the VPN tab and reports every tab start and choice', async () => {
    const wrapper = await mountHome();
    expect(wrapper.find('.vpn-tab').exists()).toBe(true);
    expect(eventsOf(calls)).toEqual(['page_home']);

    await tab(wrapper, '我的').trigger('click');
    await settle();
    expect(wrapper.find('.profile-tab').exists()).toBe(true);
    expect(eventsOf(calls)).toEqual(['page_home', 'page_profile', 'page_profile']);

    await tab(wrapper, '加速').trigger('click');
    await settle();
    expect(wrapper.find('.vpn-tab').exists()).toBe(true);
    expect(eventsOf(calls)).toEqual(['page_home', 'page_profile', 'page_profile', 'page_home', 'page_home']);
  });

  it('labels sign-out from the home table and asks the root to sign out', async () => {
    const wrapper = await mountHome();
    const button = wrapper.find('.sign-out');
    expect(button.text()).toBe('退出登录');
    await button.trigger('click');
    expect(wrapper.emitted('signOut')).toHaveLength(1);
  });
});
