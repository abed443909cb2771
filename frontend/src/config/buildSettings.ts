// Values fixed at build time (frontend/build.config.json, or the environment when building).
declare const __DEEPSEEK_PLATFORM_URL__: string;

/** The DeepSeek developer platform's key page that the onboarding link opens. */
export const DEEPSEEK_PLATFORM_URL: string =
  typeof __DEEPSEEK_PLATFORM_URL__ === 'string' ? __DEEPSEEK_PLATFORM_URL__ : 'https://platform.deepseek.com/api_keys';
