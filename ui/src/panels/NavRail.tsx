import { Link, useLocation } from 'react-router';
import { Brand } from '../components/Logo';
import { useAuth } from '../state/auth';
import { money } from '../lib/money';
import { useRentalGuard } from '../state/rentals/RentalsGuard';
import { activeHourly } from '../state/rentals/running';
import { useSessions } from '../state/sessions';

const ENTRIES = [
  { label: 'System', to: '/system' },
  { label: 'Render', to: '/render' },
  { label: 'Connect', to: '/ai' },
  { label: 'Sessions', to: '/sessions' },
  { label: 'Billing', to: '/billing' },
] as const;

export function PadlockIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" className="padlock">
      <rect x="5" y="11" width="14" height="10" rx="2" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M8 11V8a4 4 0 0 1 8 0v3" fill="none" stroke="currentColor" strokeWidth="2" />
    </svg>
  );
}

export function NavRail() {
  const { user, signOut } = useAuth();
  const { activeCount, sessions, local } = useSessions();
  const { pathname } = useLocation();
  const guard = useRentalGuard();
  const hourly = `Billing ${money(activeHourly(sessions, local))}/hr`;

  return (
    <nav className="rail" aria-label="Main">
      <Brand />
      <ul>
        {ENTRIES.map((entry) => (
          <li key={entry.to}>
            <Link
              to={entry.to}
              className={pathname.startsWith(entry.to) ? 'rail-link active' : 'rail-link'}
              aria-current={pathname.startsWith(entry.to) ? 'page' : undefined}
            >
              {entry.label}
              {entry.to === '/sessions' && activeCount > 0 && (
                <span className="badge" aria-label={`${activeCount} active`} title={hourly}>
                  {activeCount}
                </span>
              )}
            </Link>
          </li>
        ))}
        <li>
          <span className="rail-link locked" title="Coming soon" aria-disabled="true">
            Payout <PadlockIcon />
          </span>
        </li>
      </ul>
      {user && (
        <div className="rail-user">
          <span className="rail-email" title={user.email ?? ''}>
            {user.email}
          </span>
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => void guard.ask('signout').then((go) => (go ? signOut() : undefined))}
          >
            Sign out
          </button>
        </div>
      )}
    </nav>
  );
}
