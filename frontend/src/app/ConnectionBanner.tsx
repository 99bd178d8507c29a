// The banner of a lost back end: the page says the connection is gone,
// that it keeps trying, and how to come back when the back end was stopped
// or started again (each run of the development server has a new address
// and token, so an old page cannot reach the new run).
import { useEffect, useState } from 'react';
import { Unplug } from 'lucide-react';
import type { Link, LinkState } from '../core/transport';
import { i18n, t } from '../i18n/i18n';
import { Button } from '../ui';

export function useLinkState(link: Link | undefined): LinkState | null {
  const [state, setState] = useState<LinkState | null>(() => link?.state() ?? null);
  useEffect(() => {
    if (!link) return;
    setState(link.state());
    return link.onChange((now) => setState(now));
  }, [link]);
  return state;
}

export function ConnectionBanner({ link }: { link: Link | undefined }) {
  const state = useLinkState(link);
  if (!link || state?.status !== 'lost') return null;
  return (
    <div className="kp-link-lost" role="alert" data-kp-link="lost" data-kp-attempts={state.attempts}>
      <Unplug size={18} aria-hidden className="kp-link-lost-icon" />
      <div className="kp-link-lost-text">
        <p className="kp-link-lost-title">{t('The connection to the Keplo back end is lost.')}</p>
        <p>
          {state.trying
            ? t('Trying to reconnect…')
            : state.attempts === 0
              ? t('Keplo tries to reconnect by itself.')
              : i18n.plural('Keplo keeps trying to reconnect ({count} try so far).', 'Keplo keeps trying to reconnect ({count} tries so far).', state.attempts)}
        </p>
        <p>
          {t(
            'If the back end was stopped or started again, open the address its new run printed (the line LISTENING http://…): every run has a new address and token, and this page cannot reach it.',
          )}
        </p>
      </div>
      <Button size="sm" disabled={state.trying} onClick={() => link.retry()}>
        {t('Try again now')}
      </Button>
    </div>
  );
}
