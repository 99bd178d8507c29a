// The services handed to every view.
import { createContext, useContext } from 'react';
import type { CoreClient } from '../core/client';
import type { DemoBackend } from '../demo/backend';
import type { PageStore } from '../store/store';
import type { TerminalBuffers } from '../terminals/buffers';
import type { GpuPool } from '../terminals/gpuPool';
import type { Drops } from '../drops/drops';


export interface Services {
  core: CoreClient;
  store: PageStore;
  buffers: TerminalBuffers;
  gpu: GpuPool;
  drops: Drops;
  demo: DemoBackend | null;
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const s = useContext(ServicesContext);
  if (!s) throw new Error('services are not provided');
  return s;
}
