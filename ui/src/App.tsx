import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { isDesktop, listen, shell } from './bridge';
import { onNoticeClick } from './bridge/noticeClicks';
import { CrashReporter } from './components/CrashReporter';
import { CentredSpinner } from './components/Spinner';
import { NavRail } from './panels/NavRail';
import { UpdateBanner } from './panels/UpdateBanner';
import { AiScreen } from './screens/AiScreen';
import { BillingScreen } from './screens/BillingScreen';
import { CheckoutReturnScreen } from './screens/CheckoutReturnScreen';
import { OnboardingScreen } from './screens/OnboardingScreen';
import { PayoutScreen } from './screens/PayoutScreen';
import { PlayScreen } from './screens/PlayScreen';
import { RenderScreen, RenderServiceProvider } from './screens/RenderScreen';
import { hostingOpen, hostingSignOut, hostingStatus, NOTICE_TARGET, startHosting } from './screens/host/hosting';
import { connectHostingNotices, resumeHosting } from './screens/host/hostingDesktop';
import { connectDesktop } from './screens/render/desktopHooks';
import { keptJobs } from './screens/render/keptJobs';
import { SessionsScreen } from './screens/SessionsScreen';
import { SignInScreen } from './screens/SignInScreen';
import { StartScreen } from './screens/StartScreen';
import { SystemScreen } from './screens/SystemScreen';
import { AuthProvider, useAuth } from './state/auth';
import { RentalsGuard } from './state/rentals/RentalsGuard';
import { isRentalTarget } from './state/rentals/watch';
import { SessionsProvider } from './state/sessions';
import type { AuthClient } from './state/supabase';

const CHECKOUT_RETURN = '/billing/success';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<StartScreen />} />
      <Route path="/system" element={<SystemScreen />} />
      <Route
        path="/render"
        element={
          <RenderServiceProvider>
            <RenderScreen />
          </RenderServiceProvider>
        }
      />
      <Route path="/ai" element={<AiScreen />} />
      <Route path="/play" element={<PlayScreen />} />
      <Route path="/sessions" element={<SessionsScreen />} />
      <Route path="/billing" element={<BillingScreen />} />
      <Route path={CHECKOUT_RETURN} element={<CheckoutReturnScreen />} />
      <Route path="/payout" element={<PayoutScreen />} />
      <Route path="/earnings" element={<Navigate to="/billing" replace />} />
      <Route path="*" element={<Navigate to="/system" replace />} />
    </Routes>
  );
}

/** Kept render jobs guard the window's close and send notices; a clicked notice opens its job. */
function RenderJobsOnDesktop({ account }: { account: string }) {
  const navigate = useNavigate();
  useEffect(() => {
    if (!isDesktop()) return;
    const undo = connectDesktop(keptJobs, shell, account, listen);
    const off = onNoticeClick(
      (target) => !isRentalTarget(target),
      (jobId) => {
        if (jobId === NOTICE_TARGET) void navigate('/system');
        else void navigate('/render', { state: { job: jobId } });
      },
    );
    return () => {
      undo();
      off();
    };
  }, [navigate, account]);
  return null;
}

const hostingCalls = { status: hostingStatus, start: startHosting };

/** Hosting left switched on resumes with each fresh token; failures and removals send notices. */
function HostingOnDesktop({ account }: { account: string }) {
  const { session } = useAuth();
  const token = session?.access_token ?? null;
  useEffect(() => (hostingOpen() ? connectHostingNotices(hostingCalls, account, listen, shell) : undefined), [account]);
  useEffect(() => {
    if (hostingOpen()) resumeHosting(hostingCalls, account, token).catch(() => {});
  }, [account, token]);
  return null;
}

/**
 * What the program keeps belongs to the account signed in: the kept render jobs show only its
 * own, and once it signs out (or another account signs in) its hosting ends and nothing of it
 * stays on screen. The screens wait until the list is that account's.
 */
export function AccountScope({ children }: { children: ReactNode }) {
  const { user, loading } = useAuth();
  const account = loading ? undefined : (user?.id ?? null);
  const shown = useSyncExternalStore(keptJobs.subscribe, keptJobs.account, keptJobs.account);
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (account === undefined) return;
    keptJobs.switchAccount(account);
    const before = last.current;
    last.current = account;
    if (before && before !== account && hostingOpen()) hostingSignOut(before).catch(() => {});
  }, [account]);
  if (account && shown !== account) return <CentredSpinner />;
  return <>{children}</>;
}

export function AppShell({ children }: { children: ReactNode }) {
  const { user } = useAuth();
  const account = user?.id ?? '';
  return (
    <div className="app-shell">
      <RenderJobsOnDesktop account={account} />
      <HostingOnDesktop account={account} />
      <div className="noise" aria-hidden="true" />
      <NavRail />
      <main className="main">
        <UpdateBanner />
        {children}
      </main>
    </div>
  );
}

/** Who sees what: the sign-in screen, the onboarding, or the application. */
export function SignInGate({ children }: { children: ReactNode }) {
  const { user, loading } = useAuth();
  const { pathname, search } = useLocation();
  const [onboardedHere, setOnboardedHere] = useState<ReadonlySet<string>>(new Set());

  if (loading) return <CentredSpinner />;
  if (!user) {
    // A browser sign-in returns to "/?code=…" while still signed out: the
    // start route has to run to exchange that code.
    if (pathname === '/' && new URLSearchParams(search).has('code')) return <StartScreen />;
    // A checkout returns to a browser that may not be signed in; the page asks with the order's
    // own return token then.
    if (pathname === CHECKOUT_RETURN) return <CheckoutReturnScreen />;
    return <SignInScreen />;
  }
  if (user.user_metadata?.onboarded === true || onboardedHere.has(user.id)) return <>{children}</>;
  return <OnboardingScreen onFinished={() => setOnboardedHere((prev) => new Set(prev).add(user.id))} />;
}

export function App({ authClient }: { authClient?: AuthClient }) {
  return (
    <AuthProvider client={authClient}>
      <CrashReporter />
      <AccountScope>
        <SignInGate>
          <SessionsProvider>
            <RentalsGuard>
              <AppShell>
                <AppRoutes />
              </AppShell>
            </RentalsGuard>
          </SessionsProvider>
        </SignInGate>
      </AccountScope>
    </AuthProvider>
  );
}
