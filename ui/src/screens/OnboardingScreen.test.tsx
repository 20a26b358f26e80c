import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { SystemReport } from '../bridge';
import { fakeAuthClient, fakeSession, installBridge, jsonResponse, renderWithAuth } from '../test/fakes';
import { OnboardingScreen } from './OnboardingScreen';

const NO_CARDS: SystemReport = {
  gpus: [],
  cpuBrand: 'Intel(R) Core(TM) i5-12400',
  cpuCores: 6,
  cpuThreads: 12,
  ramMb: 16000,
  os: 'windows',
  osVersion: 'Windows 11 Home',
  renderCapable: false,
};

describe('OnboardingScreen', () => {
  it('shows a machine without cards, then finishes with metadata and an analytics event', async () => {
    installBridge({ invoke: async (name) => (name === 'scan_system' ? NO_CARDS : null) });
    const fetchMock = vi.spyOn(globalThis, 'fetch').mockResolvedValue(jsonResponse({ ok: true }));
    const { client } = fakeAuthClient(fakeSession());
    const onFinished = vi.fn();
    await renderWithAuth(<OnboardingScreen onFinished={onFinished} />, client);

    expect(screen.getByText('Step 1 of 2')).toBeInTheDocument();
    expect(screen.getByRole('radio', { name: /Both/ })).toHaveAttribute('aria-checked', 'true');
    await userEvent.click(screen.getByRole('radio', { name: /Earn from my GPU/ }));
    await userEvent.click(screen.getByRole('button', { name: 'Continue' }));

    expect(screen.getByText('Step 2 of 2')).toBeInTheDocument();
    await waitFor(() => expect(screen.getByText('None detected')).toBeInTheDocument());
    const list = screen.getByText('None detected').closest('dl')!;
    expect(within(list).getByText('NVIDIA needed')).toBeInTheDocument();
    expect(within(list).getByText('16 GB')).toBeInTheDocument();
    expect(within(list).getByText('Intel(R) Core(TM) i5-12400')).toBeInTheDocument();

    await userEvent.click(screen.getByRole('button', { name: 'Enter Velotrix' }));
    expect(onFinished).toHaveBeenCalledTimes(1);
    expect(client.updateUser).toHaveBeenCalledWith({ data: { onboarded: true, role: 'earn' } });
    await waitFor(() => expect(fetchMock).toHaveBeenCalled());
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toMatch(/\/analytics\/event$/);
    expect(init.headers).toMatchObject({ 'content-type': 'application/json', authorization: 'Bearer access-1' });
    expect(JSON.parse(init.body as string)).toEqual({ kind: 'trial', page: 'desktop:onboarding', role: 'earn' });
  });

  it('still enters when the metadata update fails', async () => {
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('offline'));
    const { client } = fakeAuthClient(fakeSession());
    client.updateUser.mockRejectedValueOnce(new Error('network down'));
    const onFinished = vi.fn();
    await renderWithAuth(<OnboardingScreen onFinished={onFinished} />, client);
    await userEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await userEvent.click(screen.getByRole('button', { name: 'Enter Velotrix' }));
    expect(onFinished).toHaveBeenCalled();
  });
});
