import { afterEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/fakes';
import { onNoticeClick } from './noticeClicks';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const jobs = (target: string) => target.startsWith('job-');
const rentals = (target: string) => target.startsWith('rental');

describe('clicked notices', () => {
  const offs: Array<() => void> = [];
  afterEach(() => {
    offs.splice(0).forEach((off) => off());
    delete (window as { velotrix?: unknown }).velotrix;
  });

  it('a click kept by the window waits for the screen that shows it, and is shown once', async () => {
    const desktop = installBridge();
    desktop.clickNotice('job-7');
    const rental = vi.fn();
    offs.push(onNoticeClick(rentals, rental));
    await settle();
    const job = vi.fn();
    offs.push(onNoticeClick(jobs, job));
    const later = vi.fn();
    offs.push(onNoticeClick(jobs, later));
    await settle();
    expect(job).toHaveBeenCalledExactlyOnceWith('job-7');
    expect(rental).not.toHaveBeenCalled();
    expect(later).not.toHaveBeenCalled();
  });

  it('a click while the page listens reaches its screen once and is taken from the window', async () => {
    const desktop = installBridge();
    const rental = vi.fn();
    const job = vi.fn();
    offs.push(onNoticeClick(rentals, rental), onNoticeClick(jobs, job));
    desktop.clickNotice('rental-release:r1');
    await settle();
    expect(rental).toHaveBeenCalledExactlyOnceWith('rental-release:r1');
    expect(job).not.toHaveBeenCalled();
    expect(await desktop.bridge.shell('notice.take')).toBeNull();

    offs.splice(0).forEach((off) => off());
    desktop.clickNotice('rental-release:r2');
    await settle();
    expect(rental).toHaveBeenCalledTimes(1);
  });
});
