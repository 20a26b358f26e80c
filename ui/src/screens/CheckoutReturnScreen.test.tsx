import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeAuthClient, fakeSession, jsonResponse, renderWithAuth } from '../test/fakes';
import { CheckoutReturnScreen } from './CheckoutReturnScreen';

function open(path: string, signedIn = true) {
  const { client } = fakeAuthClient(signedIn ? fakeSession() : null);
  return renderWithAuth(<CheckoutReturnScreen />, client, path);
}

describe('CheckoutReturnScreen', () => {
  afterEach(() => vi.useRealTimers());

  it.each(['/billing/success', '/billing/success?order=o1', '/billing/success?t=x'])(
    '%s is blocked without a request',
    async (path) => {
      const fetchMock = vi.spyOn(globalThis, 'fetch');
      await open(path);
      expect(screen.getByText('Payment return unavailable')).toBeInTheDocument();
      expect(screen.getByRole('link', { name: 'Go to Billing' })).toHaveAttribute('href', '/billing');
      expect(fetchMock).not.toHaveBeenCalled();
    },
  );

  it('polls every 3 s through network errors until the order is credited', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fetchMock = vi
      .spyOn(globalThis, 'fetch')
      .mockRejectedValueOnce(new TypeError('offline'))
      .mockResolvedValueOnce(jsonResponse({ status: 'pending' }))
      .mockResolvedValue(jsonResponse({ status: 'credited', creditCents: 2550 }));
    await open('/billing/success?order=ord%201&t=ret/tok');
    expect(await screen.findByText('Confirming payment')).toBeInTheDocument();
    expect(String(fetchMock.mock.calls[0][0])).toMatch(/\/credits\/orders\/ord%201\?t=ret%2Ftok$/);
    expect((fetchMock.mock.calls[0][1] as RequestInit).headers).toMatchObject({ authorization: 'Bearer access-1' });
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText('We’re adding your credits.')).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByText('$25.50 credits added')).toBeInTheDocument();
    expect(screen.getByText('Payment confirmed')).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTimeAsync(9000));
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it('a refused order is blocked; "Check again" asks at once, signed out without a token', async () => {
    const fetchMock = vi
      .spyOn(globalThis, 'fetch')
      .mockResolvedValueOnce(jsonResponse({ status: 'paid' }))
      .mockResolvedValueOnce(jsonResponse({ error: 'forbidden' }, 403));
    await open('/billing/success?order=o&t=t', false);
    await userEvent.click(await screen.findByRole('button', { name: 'Check again' }));
    expect(await screen.findByText('Payment return unavailable')).toBeInTheDocument();
    expect(fetchMock.mock.calls[0][1]).toEqual({});
  });
});
