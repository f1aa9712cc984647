import { Alert, Paper, Stack, Text } from "@mantine/core";
import { useState, type ReactNode } from "react";
import type { VMAction, VMActionAnswer } from "../api/vm-types";
import { FormError } from "../components/confirm";
import { useVMAction, useVMListAction } from "../query/vms";
import { useTaskWindow } from "../tasks/window";

// Runs one action of the VM: a queued task opens its log window, any other
// answer is shown as a line of text.
export function useRun(name: string) {
  const act = useVMAction(name);
  const list = useVMListAction(name);
  const { open } = useTaskWindow();
  const [done, setDone] = useState<string | null>(null);
  const after = (what: string, onDone?: () => void) => (r: VMActionAnswer) => {
    onDone?.();
    if (r.task) {
      open(r.task.id);
      setDone(`${what}: task ${r.task.id} queued.`);
    } else setDone(typeof r.warning === "string" ? `${what}: ${r.warning}` : typeof r.message === "string" ? r.message : `${what}: done.`);
  };
  return {
    busy: act.isPending || list.isPending,
    error: act.error ?? list.error,
    done,
    clear: () => {
      setDone(null);
      act.reset();
      list.reset();
    },
    run: (what: string, action: VMAction, form: Record<string, string> = {}, onDone?: () => void) => {
      setDone(null);
      list.reset();
      act.mutate({ action, form }, { onSuccess: after(what, onDone) });
    },
    runList: (what: string, action: VMAction, key: string, values: string[], onDone?: () => void) => {
      setDone(null);
      act.reset();
      list.mutate({ action, key, values }, { onSuccess: after(what, onDone) });
    },
  };
}
export type Runner = ReturnType<typeof useRun>;

export function RunResult({ r }: { r: Runner }) {
  return (
    <>
      {r.error && <FormError error={r.error} />}
      {r.done && (
        <Alert color="green" variant="light" role="status" withCloseButton closeButtonLabel="Dismiss" onClose={r.clear} data-testid="vm-action-result">
          {r.done}
        </Alert>
      )}
    </>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper withBorder p="md" component="section" aria-label={title}>
      <Stack gap="xs">
        <Text fw={600}>{title}</Text>
        {children}
      </Stack>
    </Paper>
  );
}

