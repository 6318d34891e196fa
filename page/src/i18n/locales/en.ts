import type { Translations } from './shape';

export const en: Translations = {
  common: {
    appName: 'Tindrel',
    actions: {
      confirm: 'Confirm',
      cancel: 'Cancel',
      save: 'Save',
      close: 'Close',
    },
    language: {
      zh: '中文',
      en: 'English',
      toggle: 'Switch language',
    },
    errors: {
      ALREADY_CONNECTED: 'Already connected, please disconnect first',
      API_PORT_IN_USE: 'Core service port is already in use',
      API_START_FAILED: 'Failed to start the core service',
      API_TIMEOUT: 'Core service timed out',
      API_HEALTH_CHECK_FAILED: 'Core service health check failed',
      TAVRO_NOT_FOUND: 'Core binary not found, please check installation',
      VPN_START_FAILED: 'Failed to start VPN',
      VPN_STOP_FAILED: 'Failed to stop VPN',
      VPN_STATUS_FAILED: 'Failed to get VPN status',
    },
    status: {
      connected: 'Connected',
      disconnected: 'Disconnected',
    },
  },
  home: {
    nav: {
      logout: 'Log out',
    },
    errors: {
      connectFailed: 'Connection failed: {{error}}',
      trafficExhausted: 'Traffic quota exhausted',
    },
    nodeSelector: {
      latency: '{{value}}ms {{quality}}',
      quality: {
        excellent: 'Excellent',
        good: 'Good',
        average: 'Average',
        poor: 'Poor',
      },
    },
    account: {
      expire: {
        date: '{{date}} ({{days}} days left)',
      },
    },
    trafficExhausted: {
      continueWithLimit: 'Low-Speed Mode (Connect)',
    },
  },
  login: {
    tagline: 'Secure · Fast · Stable',
    tabs: {
      login: 'Login',
      register: 'Register',
    },
    errors: {
      passwordLength: 'Password length must be 6-12 characters',
    },
  },
};
