import { ActionIcon, Alert, Autocomplete, Button, Group, Paper, Select, Stack, Switch, Table, Text, TextInput } from "@mantine/core";
import { Plus, ScanSearch, Trash2 } from "lucide-react";
import { useState } from "react";
import { useNavigate } from "react-router";
import { FormError } from "../components/confirm";
import { SubPage } from "../components/page";
import { isRefusal } from "../components/states";
import { containerNameError, hasErrors, suggestedRows, volumeListErrors, volumeSpecs, type VolumeRow } from "../forms/containers";
import { useContainerNodes, useCreateContainer, useInspectImage, useNodeImages, useStoragePools } from "../query/containers";
import { useAccount } from "../query/session";

const NO_VOLUMES: VolumeRow[] = [];

export default function ContainerCreateView() {
  const { role } = useAccount();
  const nodes = useContainerNodes();
  const [nodeText, setNodeText] = useState("");
  const [name, setName] = useState("");
  const [image, setImage] = useState("");
  const [pool, setPool] = useState("");
  const [autoUpdate, setAutoUpdate] = useState(false);
  const [owner, setOwner] = useState("");
  const [volumes, setVolumes] = useState<VolumeRow[]>(NO_VOLUMES);
  const [touched, setTouched] = useState(false);
  const nodeId = /^[1-9][0-9]*$/.test(nodeText.trim()) ? Number(nodeText.trim()) : 0;
  const images = useNodeImages(nodeId);
  const pools = useStoragePools(nodeId);
  const inspect = useInspectImage();
  const create = useCreateContainer();
  const navigate = useNavigate();

  const nameError = containerNameError(name);
  const volumeErrors = volumeListErrors(volumes);
  const errors = {
    node: nodeId === 0 ? "Choose a node" : null,
    name: nameError,
    image: image.trim() === "" ? "Choose or enter an image" : null,
    owner: owner.trim() !== "" && !/^[1-9][0-9]*$/.test(owner.trim()) ? "A user ID" : null,
  };
  const blocked = Object.values(errors).some((e) => e !== null) || hasErrors(volumeErrors);

  const submit = () => {
    setTouched(true);
    if (blocked) return;
    create.mutate(
      {
        node_id: String(nodeId),
        name: name.trim(),
        image: image.trim(),
        storage_pool: pool.trim(),
        auto_update: autoUpdate,
        volumes: volumeSpecs(volumes),
        ...(owner.trim() ? { user_id: owner.trim() } : {}),
      },
      { onSuccess: (r) => navigate(`/containers/${encodeURIComponent(name.trim())}${r.task_id ? `?task=${r.task_id}` : ""}`) },
    );
  };
  const runInspect = () =>
    inspect.mutate({ node: nodeId, image: image.trim() }, { onSuccess: (i) => setVolumes((cur) => [...cur, ...suggestedRows(i, cur)]) });
  const setRow = (i: number, row: Partial<VolumeRow>) => setVolumes((cur) => cur.map((r, k) => (k === i ? { ...r, ...row } : r)));

  const nodeChoices = nodes.data?.rows.map((n) => ({ value: String(n.id), label: n.hostname })) ?? [];
  const imageChoices = [...new Set((images.data ?? []).map((i) => i.full_spec).filter((s) => s !== ""))];

  return (
    <SubPage back="/containers" backLabel="Containers" title="New container" hint="A container from an image of the node or of a registry; its data can live on volumes that outlast it.">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
        noValidate
      >
        <Stack gap="md" maw={760}>
          <Paper withBorder p="md">
            <Stack gap="sm">
              {nodes.isError && isRefusal(nodes.error) ? (
                <TextInput
                  label="Node ID"
                  description="The number of the node the container runs on"
                  inputMode="numeric"
                  value={nodeText}
                  onChange={(e) => setNodeText(e.currentTarget.value)}
                  error={touched && errors.node}
                  required
                />
              ) : (
                <Select
                  label="Node"
                  placeholder={nodes.isPending ? "Loading the nodes…" : "Choose a node"}
                  data={nodeChoices}
                  value={nodeId ? String(nodeId) : null}
                  onChange={(v) => {
                    setNodeText(v ?? "");
                    setPool("");
                  }}
                  searchable
                  nothingFoundMessage="No node"
                  error={(touched && errors.node) || (nodes.isError ? nodes.error.message : null)}
                  required
                />
              )}
              <TextInput
                label="Name"
                name="name"
                description="Lower-case letters, digits and dashes"
                value={name}
                onChange={(e) => setName(e.currentTarget.value)}
                error={touched && nameError}
                autoComplete="off"
                required
              />
              <Group align="flex-end" gap="xs" wrap="nowrap">
                <Autocomplete
                  label="Image"
                  description={
                    nodeId === 0
                      ? "Choose a node to see its images, or enter one such as registry:name:tag"
                      : images.isPending
                        ? "Reading the node's images…"
                        : `${imageChoices.length} image${imageChoices.length === 1 ? "" : "s"} offered by the node; any registry image may be entered`
                  }
                  data={imageChoices}
                  value={image}
                  onChange={setImage}
                  error={touched && errors.image}
                  style={{ flex: 1 }}
                  required
                />
                <Button variant="default" leftSection={<ScanSearch size={14} aria-hidden />} onClick={runInspect} loading={inspect.isPending} disabled={nodeId === 0 || image.trim() === ""}>
                  Inspect
                </Button>
              </Group>
              {inspect.data && (
                <Alert variant="light" color={inspect.data.reason ? "gray" : "blue"} role="status" data-testid="inspection">
                  {inspect.data.reason
                    ? `No volumes suggested: ${inspect.data.reason}`
                    : (inspect.data.suggested_volumes ?? []).length === 0
                      ? "The image declares no volumes."
                      : `The image declares ${(inspect.data.suggested_volumes ?? []).map((v) => v.path).join(", ")}; volumes for them were added below.`}
                </Alert>
              )}
              <FormError error={inspect.error} />
              {pools.data && pools.data.length > 0 ? (
                <Select label="Storage pool" data={pools.data} value={pool || null} onChange={(v) => setPool(v ?? "")} placeholder="The default pool" clearable />
              ) : (
                <TextInput label="Storage pool" description="Empty: the node's default pool" value={pool} onChange={(e) => setPool(e.currentTarget.value)} />
              )}
              <Switch label="Update the image automatically" checked={autoUpdate} onChange={(e) => setAutoUpdate(e.currentTarget.checked)} />
              {role === "admin" && (
                <TextInput
                  label="Owner's user ID"
                  description="Empty: your own account"
                  inputMode="numeric"
                  value={owner}
                  onChange={(e) => setOwner(e.currentTarget.value)}
                  error={touched && errors.owner}
                />
              )}
            </Stack>
          </Paper>
          <Paper withBorder p="md">
            <Stack gap="xs">
              <Group justify="space-between">
                <Text fw={600}>Volumes</Text>
                <Button size="xs" variant="default" leftSection={<Plus size={14} aria-hidden />} onClick={() => setVolumes((cur) => [...cur, { name: "", path: "", sizeGiB: "10" }])}>
                  Add volume
                </Button>
              </Group>
              {volumes.length === 0 ? (
                <Text size="sm" c="dimmed">
                  No volumes: the container keeps its data only on its own disk. Inspect the image to add the volumes it declares.
                </Text>
              ) : (
                <VolumeRows rows={volumes} errors={touched ? volumeErrors : []} onChange={setRow} onRemove={(i) => setVolumes((cur) => cur.filter((_, k) => k !== i))} />
              )}
            </Stack>
          </Paper>
          <FormError error={create.error} />
          <Group justify="flex-end">
            <Button variant="default" onClick={() => navigate("/containers")}>
              Cancel
            </Button>
            <Button type="submit" loading={create.isPending}>
              Create container
            </Button>
          </Group>
        </Stack>
      </form>
    </SubPage>
  );
}

// Rows of volumes being written: name, path inside the container, size.
export function VolumeRows({
  rows,
  errors,
  onChange,
  onRemove,
}: {
  rows: VolumeRow[];
  errors: ReturnType<typeof volumeListErrors>;
  onChange: (i: number, row: Partial<VolumeRow>) => void;
  onRemove: (i: number) => void;
}) {
  return (
    <Table verticalSpacing={4} fz="sm" aria-label="New volumes">
      <Table.Thead>
        <Table.Tr>
          <Table.Th>Name</Table.Th>
          <Table.Th>Path in the container</Table.Th>
          <Table.Th w={110}>Size (GiB)</Table.Th>
          <Table.Th w={40} />
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {rows.map((r, i) => (
          <Table.Tr key={i}>
            <Table.Td>
              <TextInput aria-label={`Name of volume ${i + 1}`} size="xs" value={r.name} onChange={(e) => onChange(i, { name: e.currentTarget.value })} error={errors[i]?.name} />
            </Table.Td>
            <Table.Td>
              <TextInput aria-label={`Path of volume ${i + 1}`} size="xs" ff="monospace" value={r.path} onChange={(e) => onChange(i, { path: e.currentTarget.value })} error={errors[i]?.path} />
            </Table.Td>
            <Table.Td>
              <TextInput aria-label={`Size of volume ${i + 1} in GiB`} size="xs" inputMode="decimal" value={r.sizeGiB} onChange={(e) => onChange(i, { sizeGiB: e.currentTarget.value })} error={errors[i]?.sizeGiB} />
            </Table.Td>
            <Table.Td>
              <ActionIcon variant="subtle" color="red" aria-label={`Remove volume ${i + 1}`} onClick={() => onRemove(i)}>
                <Trash2 size={14} aria-hidden />
              </ActionIcon>
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
