export const NAME = 'Tindrel加速器';
export const VERSION = '0.0.1';

/** Deployment settings of the page, fixed at build time. */
export const STARTUP_DOMAIN: string = __ORV_PAGE_SETTINGS__.startupDomain;
export const GUEST_EMAIL_SUFFIX: string = __ORV_PAGE_SETTINGS__.guestEmailSuffix;
