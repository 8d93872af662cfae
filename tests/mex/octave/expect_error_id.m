function expect_error_id(f, id, message)
% Runs f and requires it to raise `message` with the identifier `id` (Octave names the
% plug-in before the text).
  try
    f();
  catch e
    if ~strcmp(e.identifier, id) || ~strcmp(e.message, ['kivomex: ' message])
      error('expected %s "%s", got %s "%s"', id, message, e.identifier, e.message);
    end
    return;
  end
  error('expected %s "%s", got none', id, message);
end
