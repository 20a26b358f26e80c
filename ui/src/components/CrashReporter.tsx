import { useEffect } from 'react';
import { mountCrashReporter } from '../lib/crashReporter';
import { useAuth } from '../state/auth';

export function CrashReporter() {
  const { client } = useAuth();
  useEffect(
    () =>
      mountCrashReporter(async () => {
        const { data } = await client.getSession();
        return data.session?.access_token ?? null;
      }),
    [client],
  );
  return null;
}
