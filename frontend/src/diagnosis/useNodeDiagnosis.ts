// Builds the diagnosis walk for one panel, wiring its checks to the bridge and the session.
import { useEffect, useMemo } from 'preact/hooks';
import type { AgentBridge } from '../agent/bridge';
import { toBridgeError } from '../agent/errors';
import { readRuntimeSnapshot } from '../agent/records';
import { syncResultFor } from '../agent/serverRecords';
import type { AppServices, DiagnosisRequest } from '../components/services';
import type { ConnectionController } from '../config/connection';
import { uiLog } from '../log/uiLog';
import { type DiagDeps, DiagnosisEngine } from './engine';

export function diagnosisDeps(bridge: AgentBridge, conn: ConnectionController, appVersion: string): DiagDeps {
  return {
    reachability: (ip, port) => bridge.nodeProbeReachability(ip, port),
    probe: (nodeId) => bridge.nodeProbe(nodeId),
    sync: async (node) => {
      const { change, failure } = syncResultFor(await bridge.myServerSync(), node.nodeId, node.serverId);
      // the sync as a whole went through, but this node's credentials could not be refreshed
      if (failure) throw toBridgeError({ code: failure.code });
      return { changed: !!change, portChanged: change?.portChanged ?? false };
    },
    rotate: async (serverId) => {
      await bridge.nodeRotateCredentials(serverId);
      return { ok: true };
    },
    reconnect: async (cancelled) => {
      const stop = await conn.stopConnection();
      if (!stop.ok || cancelled()) return false;
      const start = await conn.startConnection();
      return start.ok && start.connected === true;
    },
    runtimeStatus: () => bridge.call('runtime_status', {}, readRuntimeSnapshot),
    configDetail: (id) => bridge.configDetail(id),
    helperInfo: () => bridge.tunHelperInfo(),
    tunnelNodeId: () => {
      const s = conn.state;
      const online = s.view.state === 'running' || s.view.state === 'degraded' || s.conn === 'connected';
      return online ? (s.view.nodeId ?? s.detail?.currentNodeId) : undefined;
    },
    online: () => (typeof navigator === 'undefined' ? true : navigator.onLine !== false),
    log: (line) => uiLog('info', line, 'diagnosis'),
    now: () => Date.now(),
    appVersion,
    platform: 'linux',
  };
}

/** The walk of one open panel: it starts with the panel and ends when the panel closes. */
export function useNodeDiagnosis(s: AppServices, req: DiagnosisRequest, appVersion: string): DiagnosisEngine {
  const engine = useMemo(
    () => new DiagnosisEngine(req.profile, req.target, diagnosisDeps(s.bridge, s.conn, appVersion), req.failure),
    [req],
  );
  useEffect(() => {
    void engine.run();
    return () => engine.cancel();
  }, [engine]);
  return engine;
}
