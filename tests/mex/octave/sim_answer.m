function answer = sim_answer(command)
% Sends `command` to the simulator's control port (7000 on loopback) and returns its answer.
  script = sprintf(['import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2); ' ...
                    's.sendto(b"%s", ("127.0.0.1", 7000)); print(s.recv(4096).decode())'], command);
  [status, answer] = system(sprintf('/usr/bin/python3 -c ''%s''', script));
  if status ~= 0
    error('no answer from the simulator to "%s"', command);
  end
  answer = strtrim(answer);
end
