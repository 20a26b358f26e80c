import { describe, expect, it } from 'vitest';
import { dollars } from '../screens/render/format';
import { currencyFor, money, usd } from './money';

describe('display currency', () => {
  it.each([
    [['en-US'], 'America/New_York', 'USD'],
    [['en-GB', 'fr'], 'Europe/London', 'USD'],
    [['en-IN'], 'Europe/Berlin', 'INR'],
    [['de-DE', 'EN-in'], 'UTC', 'INR'],
    [['hi'], 'UTC', 'INR'],
    [['ta-LK'], 'UTC', 'INR'],
    [['as'], undefined, 'INR'],
    [['or-IN'], undefined, 'INR'],
    [['en-US'], 'Asia/Kolkata', 'INR'],
    [['en-US'], 'Asia/Calcutta', 'INR'],
    [['en-US'], 'Asia/Karachi', 'USD'],
    [['hr'], 'UTC', 'USD'],
  ] as const)('%j in %s shows %s', (languages, timeZone, expected) => {
    expect(currencyFor({ languages, timeZone })).toBe(expected);
  });
});

describe('money', () => {
  const us = { languages: ['en-US'], timeZone: 'America/Chicago' };
  const india = { languages: ['en-US'], timeZone: 'Asia/Kolkata' };

  it('shows dollars with US grouping', () => {
    expect(money(1234567.891, 2, us)).toBe('$1,234,567.89');
    expect(money(0.1234, 4, us)).toBe('$0.1234');
  });

  it('shows rupees at 86 per dollar with Indian grouping', () => {
    expect(money(1234.5, 2, india)).toBe('₹1,06,167.00');
    expect(money(0.5, 4, india)).toBe('₹43.0000');
  });

  it('puts the sign before the symbol and never shows minus zero', () => {
    expect(money(-2.5, 2, us)).toBe('-$2.50');
    expect(money(-0.00001, 2, us)).toBe('$0.00');
    expect(money(-0, 2, us)).toBe('$0.00');
  });

  it.each([
    [0, '$0.00'],
    [0.0003, '$0.0003'],
    [0.00004, '$0.00'],
    [0.00005, '$0.0001'],
    [-0.0008, '-$0.0008'],
    [0.0062, '$0.0062'],
    [0.01, '$0.01'],
    [12.5, '$12.50'],
  ])('one rule for amounts under a cent: %f reads %s', (amount, text) => {
    expect(money(amount, 2, us)).toBe(text);
    expect(usd(amount)).toBe(text);
    expect(dollars(amount)).toBe(text);
  });

  it('usd ignores the locale', () => {
    expect(usd(1234.4, 0)).toBe('$1,234');
    expect(usd(19.6)).toBe('$19.60');
  });
});
