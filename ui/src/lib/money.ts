// Amounts are held in US dollars. Renters in India see rupees; the host and
// billing screens always show dollars because payouts and credits settle in
// dollars.

export type Currency = 'USD' | 'INR';

export const INR_PER_USD = 86;

const INDIAN_LANGUAGES = new Set(['hi', 'ta', 'te', 'bn', 'mr', 'gu', 'kn', 'ml', 'pa', 'or', 'as']);
const INDIAN_TIME_ZONES = new Set(['Asia/Kolkata', 'Asia/Calcutta']);

export interface Locale {
  languages: readonly string[];
  timeZone: string | undefined;
}

export function browserLocale(): Locale {
  const languages =
    typeof navigator === 'undefined'
      ? []
      : navigator.languages && navigator.languages.length > 0
        ? navigator.languages
        : navigator.language
          ? [navigator.language]
          : [];
  let timeZone: string | undefined;
  try {
    timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    timeZone = undefined;
  }
  return { languages, timeZone };
}

export function currencyFor(locale: Locale): Currency {
  const indianLanguage = locale.languages.some((tag) => {
    const lower = tag.toLowerCase();
    return lower.endsWith('-in') || INDIAN_LANGUAGES.has(lower.split('-')[0]);
  });
  if (indianLanguage) return 'INR';
  if (locale.timeZone && INDIAN_TIME_ZONES.has(locale.timeZone)) return 'INR';
  return 'USD';
}

/**
 * The one rule for amounts under a cent, on every screen: an amount that is not zero never reads
 * as nothing, so where two fraction digits would show it as 0.00 it gets four. What even four
 * would show as 0.0000 is nothing worth a figure, and keeps two.
 */
export function digitsFor(amount: number, digits = 2): number {
  const size = Math.abs(amount);
  return digits === 2 && size >= 0.00005 && size < 0.01 ? 4 : digits;
}

function format(amount: number, currency: Currency, asked: number): string {
  const value = currency === 'INR' ? amount * INR_PER_USD : amount;
  const digits = digitsFor(value, asked);
  const text = new Intl.NumberFormat(currency === 'INR' ? 'en-IN' : 'en-US', {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(Math.abs(value));
  const sign = value < 0 && text.replace(/[0.,]/g, '') !== '' ? '-' : '';
  return `${sign}${currency === 'INR' ? '₹' : '$'}${text}`;
}

/** A dollar amount in the viewer's display currency (two digits unless told). */
export function money(amountUsd: number, digits = 2, locale: Locale = browserLocale()): string {
  return format(amountUsd, currencyFor(locale), digits);
}

/** Always dollars, US grouping: "$1,234.50" (digits 2) or "$1,234" (digits 0). */
export function usd(amountUsd: number, digits = 2): string {
  return format(amountUsd, 'USD', digits);
}

/** A per-minute price: four digits where two would show a small rate as nothing at all. */
export function perMinute(ratePerHrUsd: number, locale: Locale = browserLocale()): string {
  const amount = ratePerHrUsd / 60;
  const two = money(amount, 2, locale);
  return amount > 0 && Number(two.replace(/[^0-9.]/g, '')) === 0 ? money(amount, 4, locale) : two;
}
