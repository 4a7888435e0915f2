// Quitting while a meeting transcription runs: the app refuses the exit and tells the pages;
// the page offers to quit anyway and, when the person agrees, ends its own job, lifts the
// refusal and ends the process. The saved window arrangement is left as it was.

export interface QuitGuardDeps {
  ask: () => Promise<boolean>;
  cancelOwnJob: () => Promise<void> | void;
  suspendAutosave: () => Promise<void> | void;
  allowExit: () => Promise<unknown>;
  exit: () => Promise<unknown>;
  log: (text: string) => void;
}

export async function quitAnyway(deps: QuitGuardDeps): Promise<boolean> {
  if (!(await deps.ask())) return false;
  try {
    await deps.cancelOwnJob();
  } catch (error) {
    // The job may already have ended; quitting goes on.
    deps.log(`cancel: ${error instanceof Error ? error.message : String(error)}`);
  }
  await deps.suspendAutosave();
  await deps.allowExit();
  await deps.exit();
  return true;
}

type Listen = (name: string, handler: (payload: unknown) => void) => () => void;

// Answers "corvane:quit-blocked-transcription" with the offer; one offer at a time.
export function installQuitGuard(listen: Listen, deps: QuitGuardDeps): () => void {
  let asking = false;
  return listen("corvane:quit-blocked-transcription", () => {
    if (asking) return;
    asking = true;
    quitAnyway(deps)
      .catch((error) => deps.log(`quit: ${error instanceof Error ? error.message : String(error)}`))
      .finally(() => {
        asking = false;
      });
  });
}
