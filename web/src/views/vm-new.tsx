import { Button, Group, NumberInput, Paper, PasswordInput, Select, SimpleGrid, Stack, Text, TextInput } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useNavigate } from "react-router";
import { api } from "../api/client";
import { FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { AUTOMATIC_NODE, createVMBody, createVMErrors, CUSTOM_PLAN, EMPTY_CREATE_FORM, type CreateVMForm } from "../forms/vms";
import { usePlans, useServerPools } from "../query/accounts";
import { useTemplates } from "../query/fleet";
import { keys } from "../query/keys";
import { useAccount } from "../query/session";
import { useCreateVM } from "../query/vms";

export default function NewVMView() {
  const { role } = useAccount();
  const admin = role === "admin";
  const [form, setForm] = useState<CreateVMForm>({ ...EMPTY_CREATE_FORM, node: admin ? "" : AUTOMATIC_NODE });
  const [touched, setTouched] = useState(false);
  const plans = usePlans();
  const pools = useServerPools();
  const templates = useTemplates();
  // Only administrators may list the nodes; a reseller's VMs are placed by pool.
  const nodes = useQuery({ queryKey: keys.nodePage({ limit: 200, offset: 0, search: "" }), queryFn: ({ signal }) => api.nodes({ limit: 200, offset: 0 }, signal), enabled: admin });
  const create = useCreateVM();
  const navigate = useNavigate();
  const errors = createVMErrors(form);
  const shown = (k: keyof CreateVMForm) => (touched ? errors[k] : undefined);
  const text = (k: keyof CreateVMForm) => ({
    value: form[k],
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setForm({ ...form, [k]: e.currentTarget.value }),
    error: shown(k),
  });
  const choose = (k: keyof CreateVMForm) => (v: string | null) => setForm({ ...form, [k]: v ?? "" });

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    setTouched(true);
    if (Object.keys(errors).length > 0) return;
    create.mutate(createVMBody(form), {
      onSuccess: (r) => {
        const name = form.username.trim();
        const first = r.task ?? r.tasks?.[0];
        const task = first ? `?task=${first.id}` : "";
        // The creation runs as a task: its log window opens over the new VM.
        if (r.tasks && r.tasks.length > 1) navigate(`/vms?q=${encodeURIComponent(name)}${first ? `&task=${first.id}` : ""}`);
        else navigate(`/vms/${encodeURIComponent(name)}${task}`);
      },
    });
  };

  const nodeOptions = [
    { value: AUTOMATIC_NODE, label: "Automatic (by server pool)" },
    ...(nodes.data?.rows ?? []).map((n) => ({ value: n.hostname, label: n.hostname })),
  ];
  return (
    <SubPage back="/vms" backLabel="VMs" title="New VM" hint="The VM is made on the node by a task; its log opens once it is queued.">
      <Paper withBorder p="md" maw={760}>
        <form onSubmit={submit} noValidate aria-label="New VM">
          <Stack gap="sm">
            <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="sm">
              <TextInput label="Name" name="username" required autoComplete="off" description="Lower-case letters, digits and underscores; also the VM's login" data-autofocus {...text("username")} />
              <TextInput label="Host name" name="hostname" autoComplete="off" description="Optional" {...text("hostname")} />
              <Select
                label="Plan"
                required
                data={[...(plans.data ?? []).map((p) => ({ value: p.name, label: p.name })), { value: CUSTOM_PLAN, label: "Custom sizes" }]}
                value={form.plan || null}
                onChange={choose("plan")}
                error={shown("plan")}
                allowDeselect={false}
                placeholder={plans.isPending ? "Loading plans…" : "Choose a plan"}
              />
              <NumberInput
                label="How many"
                name="quantity"
                min={1}
                max={50}
                allowDecimal={false}
                value={form.quantity}
                onChange={(v) => setForm({ ...form, quantity: String(v) })}
                error={shown("quantity")}
                description="Several VMs get _1, _2… after the name"
              />
            </SimpleGrid>
            {form.plan === CUSTOM_PLAN && (
              <SimpleGrid cols={{ base: 1, sm: 3 }} spacing="sm">
                <TextInput label="Memory (MiB)" name="memory" inputMode="numeric" {...text("memory")} />
                <TextInput label="Disk (GiB)" name="disk_quota" inputMode="numeric" {...text("disk_quota")} />
                <TextInput label="vCPUs" name="cpu_num" inputMode="numeric" {...text("cpu_num")} />
              </SimpleGrid>
            )}
            <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="sm">
              <Select label="Node" required data={nodeOptions} value={form.node || null} onChange={choose("node")} error={shown("node")} allowDeselect={false} placeholder="Choose a node" />
              {form.node === AUTOMATIC_NODE && (
                <Select
                  label="Server pool"
                  data={(pools.data ?? []).map((p) => p.name)}
                  value={form.pool || null}
                  onChange={choose("pool")}
                  error={shown("pool")}
                  placeholder={pools.isPending ? "Loading pools…" : "Choose a pool"}
                />
              )}
              <Select
                label="Template"
                data={[{ value: "", label: "None (install from an ISO)" }, ...(templates.data ?? []).map((t) => ({ value: t.name, label: `${t.name} (${t.arch})` }))]}
                value={form.template}
                onChange={choose("template")}
                allowDeselect={false}
              />
              <PasswordInput label="Password" name="password" required autoComplete="new-password" {...text("password")} />
              <TextInput label="Contact e-mail" name="email" type="email" description="Optional" {...text("email")} />
            </SimpleGrid>
            {touched && Object.keys(errors).length > 0 && (
              <Text size="sm" c="red.8" role="status">
                Check the marked fields.
              </Text>
            )}
            <FormError error={create.error} />
            <Group justify="flex-end">
              <Button variant="default" onClick={() => navigate("/vms")}>
                Cancel
              </Button>
              <Button type="submit" loading={create.isPending}>
                Create VM
              </Button>
            </Group>
          </Stack>
        </form>
      </Paper>
    </SubPage>
  );
}
