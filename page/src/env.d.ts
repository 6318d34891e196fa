/// <reference types="vite/client" />

declare const __ORV_PAGE_SETTINGS__: { startupDomain: string; guestEmailSuffix: string };

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
