import { reactive } from 'vue';
import { invokeCommand } from './bridge';
import { SessionKey, StorageKey, local, session } from './storage';
import { UsageEvent, trackEvent } from './usage';

export type Screen = 'entry' | 'login' | 'home';
export type LoginMode = 'login' | 'register';
export type HomeTab = 'vpn' | 'profile';
export type SubPage = 'packages' | 'payment' | 'invitations' | 'orders' | 'feedback' | 'bind_channel' | 'bind_email';

export interface RootState {
  starting: boolean;
  screen: Screen;
  token: string | null;
  loginMode: LoginMode;
}

/** Which screen the page root shows, and the moves between them. */
export function createNavigation() {
  const state = reactive<RootState>({ starting: false, screen: 'entry', token: null, loginMode: 'login' });

  function showHome(token: string) {
    state.token = token;
    state.screen = 'home';
  }

  return {
    state,

    /** End of start-up: a stored session opens home once the shell holds its token. */
    async finishStartup(storedJwt: string | null) {
      state.starting = false;
      if (!storedJwt) {
        state.screen = 'entry';
        trackEvent(UsageEvent.PAGE_ENTRY);
        return;
      }
      try {
        await invokeCommand('set_jwt_token', { token: storedJwt });
        showHome(storedJwt);
      } catch (error) {
        console.error('[App] set_jwt_token failed:', error);
        state.screen = 'entry';
      }
    },

    guestLoggedIn: showHome,
    loginSucceeded: showHome,

    openLogin(mode: LoginMode) {
      trackEvent(mode === 'register' ? UsageEvent.PAGE_REGISTER : UsageEvent.PAGE_LOGIN);
      state.loginMode = mode;
      state.screen = 'login';
    },

    backToEntry() {
      trackEvent(UsageEvent.PAGE_ENTRY);
      state.screen = 'entry';
    },

    signOut() {
      trackEvent(UsageEvent.ACTION_LOGOUT);
      local.remove(StorageKey.JWT);
      session.remove(SessionKey.NODES_PREFETCHED);
      invokeCommand('set_jwt_token', { token: null }).catch((error) =>
        console.error('[App] clearing the shell token failed:', error),
      );
      state.token = null;
      state.screen = 'entry';
    },
  };
}

export type Navigation = ReturnType<typeof createNavigation>;

export interface HomeState {
  tab: HomeTab;
  subPage: SubPage | null;
  /** The package that `payment` was opened with. */
  paymentPackage: unknown;
  /** Bumped whenever the tab content is shown anew, so it is built afresh. */
  tabGeneration: number;
}

/** Tabs and sub-pages of the home screen. */
export function createHomeNavigation() {
  const state = reactive<HomeState>({ tab: 'vpn', subPage: null, paymentPackage: null, tabGeneration: 0 });

  function showTabContent() {
    state.subPage = null;
    state.paymentPackage = null;
    state.tabGeneration++;
  }

  return {
    state,

    selectTab(tab: HomeTab) {
      if (tab === state.tab && state.subPage === null) return;
      trackEvent(tab === 'vpn' ? UsageEvent.PAGE_HOME : UsageEvent.PAGE_PROFILE);
      state.tab = tab;
      showTabContent();
    },

    openSubPage(page: Exclude<SubPage, 'payment'>) {
      state.subPage = page;
      state.paymentPackage = null;
    },

    openPayment(pkg: unknown) {
      state.paymentPackage = pkg;
      state.subPage = 'payment';
    },

    /** The payment page's back button returns to the packages; every other one closes. */
    back() {
      if (state.subPage === 'payment') {
        state.subPage = 'packages';
        state.paymentPackage = null;
      } else {
        showTabContent();
      }
    },

    paymentCompleted() {
      state.subPage = 'orders';
      state.paymentPackage = null;
    },

    /** The empty orders list's "去购买套餐": closes to the profile tab, whichever tab led there. */
    closeToProfile() {
      state.tab = 'profile';
      showTabContent();
    },
  };
}

export type HomeNavigation = ReturnType<typeof createHomeNavigation>;
