// Field rules and the order of the checks of the login screen. Each check gives the key of the
// first failing rule (namespace `login`), or null.

const EMAIL = /^[A-Za-z0-9_.-]+@[A-Za-z0-9_.-]+\.[A-Za-z]{2,}$/;

export const isEmail = (email: string) => EMAIL.test(email);

/** 6 to 12 characters, counted as the user sees them (a surrogate pair is one). */
export const passwordLengthOk = (password: string) => {
  const length = [...password].length;
  return length >= 6 && length <= 12;
};

export interface CodeRequest {
  email: string;
  hasCaptcha: boolean;
  captchaCode: string;
}

export function checkSendCode({ email, hasCaptcha, captchaCode }: CodeRequest): string | null {
  if (!email) return 'errors.enterEmail';
  if (!isEmail(email)) return 'errors.invalidEmail';
  if (!hasCaptcha) return 'errors.needCaptcha';
  if (!captchaCode) return 'errors.enterCaptcha';
  return null;
}

export interface LoginForm {
  email: string;
  password: string;
  captchaCode: string;
  hasCaptcha: boolean;
}

export function checkLogin({ email, password, captchaCode, hasCaptcha }: LoginForm): string | null {
  if (!email || !password || !captchaCode) return 'errors.fillAll';
  if (!isEmail(email)) return 'errors.invalidEmail';
  if (!passwordLengthOk(password)) return 'errors.passwordLength';
  if (!hasCaptcha) return 'errors.needCaptcha';
  return null;
}

export interface RegisterForm {
  email: string;
  password: string;
  confirmPassword: string;
  emailCode: string;
  codeSent: boolean;
}

export function checkRegister({ email, password, confirmPassword, emailCode, codeSent }: RegisterForm): string | null {
  if (!email || !password || !confirmPassword || !emailCode) return 'errors.fillAll';
  if (!isEmail(email)) return 'errors.invalidEmail';
  if (!passwordLengthOk(password)) return 'errors.passwordLength';
  if (password !== confirmPassword) return 'errors.passwordMismatch';
  if (!codeSent) return 'errors.sendEmailFirst';
  return null;
}
