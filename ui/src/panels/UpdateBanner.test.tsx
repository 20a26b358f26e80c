import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { deferred, installBridge } from '../test/fakes';
import { UpdateBanner } from './UpdateBanner';

function setup(check: unknown) {
  const installs: Array<ReturnType<typeof deferred<null>>> = [];
  const shell = installBridge({
    shell: async (service) => {
      if (service === 'updater.check') return check;
      if (service === 'updater.downloadAndInstall') {
        installs.push(deferred<null>());
        return installs[installs.length - 1].promise;
      }
      if (service === 'process.restart') return new Promise(() => {});
      return null;
    },
  });
  render(<UpdateBanner />);
  return { shell, installs };
}

describe('UpdateBanner', () => {
  it('stays hidden without an update or when the check fails', async () => {
    installBridge({ shell: async () => Promise.reject('feed unreachable') });
    const { container } = render(<UpdateBanner />);
    await act(async () => {});
    expect(container).toBeEmptyDOMElement();
  });

  it('counts progress only once the total is known, and restarts after installing', async () => {
    const { shell, installs } = setup({ version: '0.2.0', notes: '', pubDate: null, currentVersion: '0.1.5' });
    expect(await screen.findByText('A new version of Velotrix (0.2.0) is available.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Update now' }));
    expect(screen.getByText('Downloading update… 0%')).toBeInTheDocument();

    act(() => shell.emit('updater-progress', { event: 'Started', contentLength: null }));
    act(() => shell.emit('updater-progress', { event: 'Progress', chunkLength: 4096 }));
    expect(screen.getByText('Downloading update… 0%')).toBeInTheDocument();
    act(() => shell.emit('updater-progress', { event: 'Finished' }));
    expect(screen.getByText('Downloading update… 100%')).toBeInTheDocument();

    await act(async () => installs[0].resolve(null));
    expect(screen.getByText('Update installed — restarting…')).toBeInTheDocument();
    expect(shell.bridge.shell).toHaveBeenCalledWith('process.restart', {});
  });

  it('shows rounded, capped percentages of a known total', async () => {
    const { shell } = setup({ version: '0.2.0' });
    await userEvent.click(await screen.findByRole('button', { name: 'Update now' }));
    act(() => shell.emit('updater-progress', { event: 'Started', contentLength: 3000 }));
    act(() => shell.emit('updater-progress', { event: 'Progress', chunkLength: 1000 }));
    expect(screen.getByText('Downloading update… 33%')).toBeInTheDocument();
    act(() => shell.emit('updater-progress', { event: 'Progress', chunkLength: 2500 }));
    expect(screen.getByText('Downloading update… 100%')).toBeInTheDocument();
  });

  it('shows a failure with its message and retries', async () => {
    const { shell, installs } = setup({ version: null });
    expect(await screen.findByText('A new version of Velotrix is available.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Update now' }));
    await act(async () => installs[0].reject('signature does not match'));
    expect(screen.getByText('Update failed: signature does not match.')).toBeInTheDocument();
    expect(shell.listenerCount('updater-progress')).toBe(0);
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.getByText('Downloading update… 0%')).toBeInTheDocument();
    expect(installs).toHaveLength(2);
  });
});
