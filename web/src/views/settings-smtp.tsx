import { Alert, Button, Group, PasswordInput, Skeleton, Stack, Switch, Text, TextInput } from "@mantine/core";
import { Send } from "lucide-react";
import { useState, type FormEvent } from "react";
import type { SmtpKey, SmtpSettings } from "../api/types";
import { FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { ErrorState } from "../components/states";
import { flagOf, flagValue, smtpPortError } from "../forms/accounts";
import { useSaveSettings, useSmtpSettings, useTestSmtp } from "../query/accounts";

export default function SmtpSettingsView() {
  const q = useSmtpSettings();
  return (
    <SubPage back="/settings" backLabel="Settings" title="SMTP" hint="The server the panel sends its mail through.">
      {q.isPending ? (
        <Skeleton height={320} role="status" aria-label="Loading" />
      ) : q.isError ? (
        <ErrorState error={q.error} what="the SMTP settings" onRetry={() => void q.refetch()} />
      ) : (
        <SmtpForm s={q.data} />
      )}
    </SubPage>
  );
}

export interface SmtpFormValues {
  smtp_host: string;
  smtp_port: string;
  smtp_user: string;
  smtp_pass: string;
  smtp_from: string;
  tls: boolean;
}

// Only changed keys are saved. The password is never shown by the route, so
// an empty field means "keep the stored one"; TLS is sent as "1"/"0".
export function smtpChanges(s: SmtpSettings, f: SmtpFormValues): [SmtpKey, string][] {
  const out: [SmtpKey, string][] = [];
  for (const k of ["smtp_host", "smtp_port", "smtp_user", "smtp_from"] as const) {
    if (f[k].trim() !== s[k]) out.push([k, f[k].trim()]);
  }
  if (f.smtp_pass !== "") out.push(["smtp_pass", f.smtp_pass]);
  if (f.tls !== flagOf(s.smtp_tls)) out.push(["smtp_tls", flagValue(f.tls)]);
  return out;
}

function SmtpForm({ s }: { s: SmtpSettings }) {
  const [f, setF] = useState<SmtpFormValues>({ ...s, smtp_pass: "", tls: flagOf(s.smtp_tls) });
  const save = useSaveSettings("smtp");
  const test = useTestSmtp();
  const changes = smtpChanges(s, f);
  const portErr = smtpPortError(f.smtp_port);
  const set = (k: keyof SmtpFormValues) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const v = k === "tls" ? e.currentTarget.checked : e.currentTarget.value;
    setF((cur) => ({ ...cur, [k]: v }));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (portErr) return;
    test.reset();
    save.mutate(changes, { onSuccess: () => setF((cur) => ({ ...cur, smtp_pass: "" })) });
  };
  return (
    <Stack gap="lg" maw={560}>
      <form onSubmit={submit} noValidate>
        <Stack gap="sm">
          <Group grow align="flex-start">
            <TextInput label="Host" value={f.smtp_host} onChange={set("smtp_host")} placeholder="mail.example.com" />
            <TextInput label="Port" value={f.smtp_port} onChange={set("smtp_port")} error={portErr} maw={120} inputMode="numeric" />
          </Group>
          <TextInput label="User" value={f.smtp_user} onChange={set("smtp_user")} description="Empty: no authentication." autoComplete="off" />
          <PasswordInput
            label="Password"
            value={f.smtp_pass}
            onChange={set("smtp_pass")}
            description="Leave empty to keep the stored password."
            autoComplete="new-password"
          />
          <TextInput label="Sender address" value={f.smtp_from} onChange={set("smtp_from")} type="email" />
          <Switch label="Use TLS" checked={f.tls} onChange={set("tls")} />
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
      <Stack gap="xs">
        <Text fw={500}>Test mail</Text>
        <Text size="sm" c="dimmed">
          Sends a mail to your own address at once, with the saved settings{changes.length > 0 ? " (save your changes first)" : ""}.
        </Text>
        <Group>
          <Button variant="default" leftSection={<Send size={14} aria-hidden />} loading={test.isPending} onClick={() => test.mutate()}>
            Send test mail
          </Button>
        </Group>
        {test.isSuccess && (
          <Alert color="teal" variant="light" role="status">
            {test.data.message}
          </Alert>
        )}
        <FormError error={test.error} />
      </Stack>
    </Stack>
  );
}
