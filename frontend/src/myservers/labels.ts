// Labels of the own-server screens: server states, continents, money and traffic, in the interface
// language.
import type { Continent, ServerState } from '../agent/records';
import type { T, TextKey } from '../i18n';

export const STATE_KEYS: Record<ServerState, TextKey> = {
  creating: 'myservers.state.creating',
  booting: 'myservers.state.booting',
  installing: 'myservers.state.installing',
  verifying: 'myservers.state.verifying',
  healthy: 'myservers.state.healthy',
  active: 'myservers.state.active',
  error: 'myservers.state.error',
  destroying: 'myservers.state.destroying',
  destroyed: 'myservers.state.destroyed',
  gone: 'myservers.state.gone',
};

/** The tone of a state's badge. */
export function stateTone(state: ServerState): 'good' | 'busy' | 'bad' | 'off' {
  if (state === 'active' || state === 'healthy') return 'good';
  if (state === 'error' || state === 'gone') return 'bad';
  if (state === 'destroyed') return 'off';
  return 'busy';
}

export const CONTINENT_KEYS: Record<Continent, TextKey> = {
  asia: 'wizard.continent.asia',
  europe: 'wizard.continent.europe',
  north_america: 'wizard.continent.north_america',
  south_america: 'wizard.continent.south_america',
  oceania: 'wizard.continent.oceania',
  africa: 'wizard.continent.africa',
};

/** An amount in cents: "$12.34" in US dollars, "12.34 EUR" in another currency. */
export function money(cents: number, currency = 'USD'): string {
  const sign = cents < 0 ? '-' : '';
  const v = (Math.abs(cents) / 100).toFixed(2);
  return currency.toUpperCase() === 'USD' ? `${sign}$${v}` : `${sign}${v} ${currency}`;
}

export function gib(bytes: number): string {
  return (bytes / 1024 ** 3).toFixed(bytes >= 10 * 1024 ** 3 ? 0 : 1);
}

/** A date and time in the interface language, or "—". */
export function when(t: T, ms: number | undefined): string {
  if (ms === undefined) return '—';
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return t('myservers.dateTime', { y: d.getFullYear(), m: pad(d.getMonth() + 1), d: pad(d.getDate()), hh: pad(d.getHours()), mm: pad(d.getMinutes()) });
}
