import { Button, Card, Group, Skeleton, Stack, Switch, Text, TextInput } from "@mantine/core";
import { useState, type FormEvent } from "react";
import type { GeneralSettings } from "../api/types";
import { FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { ErrorState } from "../components/states";
import { flagOf, flagValue } from "../forms/accounts";
import { useGeneralSettings, useSaveSettings } from "../query/accounts";

export default function GeneralSettingsView() {
  const q = useGeneralSettings();
  return (
    <SubPage back="/settings" backLabel="Settings" title="General settings">
      {q.isPending ? (
        <Skeleton height={220} role="status" aria-label="Loading" />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the settings" onRetry={() => void q.refetch()} />
      ) : (
        <GeneralForm s={q.data} />
      )}
    </SubPage>
  );
}

// The changes to send: the two locks as "1"/"0" (what the configuration
// reads), the ISO quota as typed.
export function generalChanges(s: GeneralSettings, f: { lock: boolean; force: boolean; iso: string }): [string, string][] {
  const out: [string, string][] = [];
  if (f.lock !== flagOf(s["session_ip_lock"])) out.push(["session_ip_lock", flagValue(f.lock)]);
  if (f.force !== flagOf(s["session_ip_lock_force"])) out.push(["session_ip_lock_force", flagValue(f.force)]);
  if (f.iso.trim() !== (s["default_iso_quota_gb"] ?? "")) out.push(["default_iso_quota_gb", f.iso.trim()]);
  return out;
}

function GeneralForm({ s }: { s: GeneralSettings }) {
  const [lock, setLock] = useState(flagOf(s["session_ip_lock"]));
  const [force, setForce] = useState(flagOf(s["session_ip_lock_force"]));
  const [iso, setIso] = useState(s["default_iso_quota_gb"] ?? "");
  const save = useSaveSettings("general");
  const changes = generalChanges(s, { lock, force, iso });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate(changes);
  };
  return (
    <form onSubmit={submit} noValidate>
      <Stack gap="md" maw={560}>
        <Card withBorder>
          <Stack gap={6}>
            <Text size="xs" c="dimmed">
              Domain
            </Text>
            <Text fw={500}>{s["domain"] || "—"}</Text>
            <Text size="xs" c="dimmed" mt="xs">
              Client addresses from the CDN proxy
            </Text>
            <Text fw={500}>{flagOf(s["allow_cloudflare"]) ? "Trusted" : "Not trusted"}</Text>
          </Stack>
        </Card>
        <Switch
          label="Lock sessions to their client address"
          description="A session used from another address is ended."
          checked={lock}
          onChange={(e) => setLock(e.currentTarget.checked)}
        />
        <Switch
          label="Enforce the address lock for every account"
          checked={force}
          onChange={(e) => setForce(e.currentTarget.checked)}
        />
        <TextInput
          label="Default ISO quota (GB)"
          value={iso}
          onChange={(e) => setIso(e.currentTarget.value)}
          w={200}
        />
        <FormError error={save.error} />
        <Group>
          <Button type="submit" loading={save.isPending} disabled={changes.length === 0}>
            Save
          </Button>
          {save.isSuccess && (
            <Text size="sm" c="teal">
              Saved.
            </Text>
          )}
        </Group>
      </Stack>
    </form>
  );
}
