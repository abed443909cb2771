// The settings consultation: the prompt that asks the assistant about the settings section on show, with
// that section's current values as the user sees them (in the interface language). Values still loading
// are left out rather than guessed; nothing secret (keys, addresses of AI services) is among them. A value
// that is a sentence (the helper's status) loses its full stop inside the list.
import type { T, TextKey } from '../i18n';

/** A row of the section: its label, and its value as shown, or none while it is not known. */
export type Fact = [label: TextKey, value: string | undefined];

export function consultPrompt(t: T, section: TextKey, facts: Fact[]): string {
  const known = facts.filter((f): f is [TextKey, string] => f[1] !== undefined && f[1] !== '');
  return t('settings.consult.prompt', {
    section: t(section),
    facts: known.length === 0 ? t('settings.consult.none') : known.map(([label, value]) => t('settings.consult.fact', { label: t(label), value: value.replace(/[.。]$/, '') })).join(t('settings.consult.factSeparator')),
  });
}

export function aiFacts(t: T, services: { name: string; model: string; isActive: boolean }[] | undefined): Fact[] {
  const active = services?.find((s) => s.isActive);
  const current = active ? (active.name && active.name !== active.model ? `${active.name} (${active.model})` : active.model || active.name) : undefined;
  return [
    ['settings.consult.current', services === undefined ? undefined : (current ?? t('settings.consult.none'))],
    ['settings.consult.count', services === undefined ? undefined : String(services.length)],
  ];
}

export interface NetworkValues {
  mode?: 'system_proxy' | 'tun';
  scope?: 'direct' | 'proxy_all';
  port?: number;
  refresh?: { serversEnabled: boolean; seedEnabled: boolean; subscriptionsEnabled: boolean };
  /** The server sync interval in minutes; 0 is off. */
  syncMinutes?: number;
  /** The helper's status line as the row shows it. */
  helper?: TextKey;
}

export function networkFacts(t: T, v: NetworkValues): Fact[] {
  const refreshed = v.refresh
    ? (
        [
          [v.refresh.serversEnabled, 'settings.refresh.servers'],
          [v.refresh.seedEnabled, 'settings.refresh.seed'],
          [v.refresh.subscriptionsEnabled, 'settings.refresh.subscriptions'],
        ] as const
      )
        .filter(([on]) => on)
        .map(([, key]) => t(key))
    : undefined;
  return [
    ['console.mode.label', v.mode && t(v.mode === 'tun' ? 'console.mode.tun' : 'console.mode.proxy')],
    ['console.scope.label', v.scope && t(v.scope === 'proxy_all' ? 'console.scope.global' : 'console.scope.smart')],
    ['settings.port.title', v.port === undefined ? undefined : String(v.port)],
    ['settings.refresh.title', refreshed && (refreshed.length === 0 ? t('settings.sync.off') : refreshed.join(t('settings.consult.listSeparator')))],
    ['settings.sync.title', v.syncMinutes === undefined ? undefined : v.syncMinutes === 0 ? t('settings.sync.off') : t('settings.sync.hours', { hours: v.syncMinutes / 60 })],
    ['settings.helper.title', v.helper && t(v.helper)],
  ];
}

export interface AdvancedValues {
  language?: 'zh' | 'en' | 'system';
  version?: string;
  /** A new version ready to install. */
  updateReady?: string;
  core?: string;
  includeDomains?: boolean;
}

export function advancedFacts(t: T, v: AdvancedValues): Fact[] {
  const language = v.language === 'system' ? t('settings.language.system') : v.language === 'en' ? 'English' : v.language === 'zh' ? '中文' : undefined;
  return [
    ['settings.language.title', language],
    ['settings.version.title', v.version && (v.updateReady ? `${v.version} · ${t('update.rowReady', { version: v.updateReady })}` : v.version)],
    ['core.title', v.core],
    ['settings.report.domains', v.includeDomains === undefined ? undefined : t(v.includeDomains ? 'settings.consult.yes' : 'settings.consult.no')],
  ];
}
