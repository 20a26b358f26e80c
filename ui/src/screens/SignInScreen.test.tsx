import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { fakeAuthClient, fakeUser, installBridge, renderWithAuth } from '../test/fakes';
import { SignInScreen } from './SignInScreen';

async function fill(email: string, password: string) {
  const user = userEvent.setup();
  await user.type(screen.getByLabelText('Email'), email);
  await user.type(screen.getByLabelText('Password'), password);
  return user;
}

describe('SignInScreen', () => {
  it('a Google sign-in left in the browser can be cancelled', async () => {
    installBridge();
    const { client } = fakeAuthClient();
    await renderWithAuth(<SignInScreen />, client);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' })));
    expect(screen.getByRole('button', { name: 'Signing you in…' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Continue with Google' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
  });

  it.each(['Sign in', 'Create account'])('%s: a 7-character password is refused before any call', async (action) => {
    const { client } = fakeAuthClient();
    await renderWithAuth(<SignInScreen />, client);
    if (action === 'Create account') await userEvent.click(screen.getByRole('button', { name: 'Create one' }));
    const user = await fill('ada@example.com', '1234567');
    await user.click(screen.getByRole('button', { name: action }));
    expect(screen.getByRole('alert')).toHaveTextContent('Password must be at least 8 characters.');
    expect(client.signInWithPassword).not.toHaveBeenCalled();
    expect(client.signUp).not.toHaveBeenCalled();
  });

  it('shows the service error of a sign-in, and switching modes clears it', async () => {
    const { client } = fakeAuthClient();
    client.signInWithPassword.mockResolvedValueOnce({
      data: { session: null, user: null },
      error: { message: 'Invalid login credentials' },
    } as never);
    await renderWithAuth(<SignInScreen />, client);
    const user = await fill('ada@example.com', 'correct horse');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Invalid login credentials');
    expect(client.signInWithPassword).toHaveBeenCalledWith({ email: 'ada@example.com', password: 'correct horse' });
    await user.click(screen.getByRole('button', { name: 'Create one' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Create your account' })).toBeInTheDocument();
    expect(screen.getByText('Already have an account?')).toBeInTheDocument();
  });

  it('tells an existing address to sign in instead', async () => {
    const { client } = fakeAuthClient();
    client.signUp.mockResolvedValueOnce({
      data: { session: null, user: fakeUser({ identities: [] }) },
      error: null,
    } as never);
    await renderWithAuth(<SignInScreen />, client);
    await userEvent.click(screen.getByRole('button', { name: 'Create one' }));
    const user = await fill('taken@example.com', 'long enough');
    await user.click(screen.getByRole('button', { name: 'Create account' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'An account with this email already exists. Sign in instead.',
    );
    expect(client.signUp).toHaveBeenCalledWith({
      password: 'long enough',
      email: 'taken@example.com',
      options: { emailRedirectTo: expect.stringMatching(/\/auth\/confirmed\.html$/) },
    });
  });

  it('asks a new account without a session to confirm by e-mail, then goes back to sign-in', async () => {
    const { client } = fakeAuthClient();
    client.signUp.mockResolvedValueOnce({
      data: { session: null, user: fakeUser({ identities: [{ id: 'i' } as never] }) },
      error: null,
    } as never);
    await renderWithAuth(<SignInScreen />, client);
    await userEvent.click(screen.getByRole('button', { name: 'Create one' }));
    const user = await fill('new@example.com', 'long enough');
    await user.click(screen.getByRole('button', { name: 'Create account' }));
    expect(await screen.findByText('Confirm your account')).toBeInTheDocument();
    expect(screen.getByText('Check your email')).toBeInTheDocument();
    expect(screen.getByText('new@example.com').tagName).toBe('STRONG');
    await user.click(screen.getByRole('button', { name: 'Back to sign in' }));
    await waitFor(() => expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeInTheDocument());
  });
});
