import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/fakes';
import { BusyButton } from './BusyButton';

describe('BusyButton', () => {
  it('is disabled, busy and deaf to clicks until its promise settles', async () => {
    const gate = deferred<void>();
    const onClick = vi.fn(() => gate.promise);
    render(<BusyButton onClick={onClick}>Refresh</BusyButton>);
    const button = screen.getByRole('button');
    await userEvent.click(button);
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('aria-busy', 'true');
    expect(button).not.toHaveTextContent('Refresh');
    button.click();
    expect(onClick).toHaveBeenCalledTimes(1);

    await act(async () => gate.reject(new Error('boom')));
    expect(button).toBeEnabled();
    expect(button).toHaveTextContent('Refresh');
    expect(button).not.toHaveAttribute('aria-busy');
  });
});
