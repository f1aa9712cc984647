import { useRef } from "react";
import { useParams } from "react-router";
import { SubPage } from "../components/page";
import { openContainerConsole } from "../console/sockets";
import { Terminal } from "../console/Terminal";

export default function ContainerConsoleView() {
  const name = useParams()["name"] ?? "";
  const page = useRef<HTMLDivElement>(null);
  return (
    <div ref={page}>
      <SubPage back={`/containers/${encodeURIComponent(name)}`} backLabel={name} title={`Console of ${name}`} hint="A login shell inside the container, as root.">
        <Terminal key={name} open={() => openContainerConsole(name)} label={`Console of ${name}`} onLeave={() => page.current?.querySelector("a")?.focus()} />
      </SubPage>
    </div>
  );
}
