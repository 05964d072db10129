// The sixteen built-in commands, each as its Danish and its English file
// text. The store reads them as it reads the writer's files.

export const BUILTIN_FILES = [
  [
    `---
name: dato
kind: template
description: Dagens dato
---
{{dato}}
`,
    `---
name: date
kind: template
description: Today's date
---
{{date}}
`,
  ],
  [
    `---
name: tabel
kind: transform
description: Det markerede som tabel, ellers en tom tabel
---
table
`,
    `---
name: table
kind: transform
description: The selection as a table, otherwise an empty table
---
table
`,
  ],
  [
    `---
name: sideskift
kind: template
description: Ny side i print, PDF og Word
---
+++
`,
    `---
name: pagebreak
kind: template
description: New page in print, PDF and Word
---
+++
`,
  ],
  [
    `---
name: møde
kind: template
description: Mødenoter med beslutninger og opgaver
---
# Møde: {{1:emne}}, {{dato}}

Til stede: {{2:navne}}

## Besluttet

- {{markør}}

## Opgaver

- [ ] {{3:Hvem gør hvad, og hvornår}}

## Næste gang

-
`,
    `---
name: meeting
kind: template
description: Meeting notes with decisions and actions
---
# Meeting: {{1:topic}}, {{date}}

Present: {{2:names}}

## Decided

- {{cursor}}

## Actions

- [ ] {{3:Who does what, and by when}}

## Next time

-
`,
  ],
  [
    `---
name: brev
kind: template
description: Brev med dato, hilsen og dit navn
---
{{dato}}

Kære {{1:navn}}

{{markør}}

Venlig hilsen
{{navn}}
`,
    `---
name: letter
kind: template
description: Letter with the date, a greeting and your name
---
{{date}}

Dear {{1:name}},

{{cursor}}

Kind regards
{{name}}
`,
  ],
  [
    `---
name: ryd
kind: transform
description: Ryd op i indsat tekst: linjeskift, mellemrum og citationstegn
---
join-lines
tidy
ellipsis
quotes
`,
    `---
name: tidy
kind: transform
description: Tidy up pasted text: line breaks, spaces and quotation marks
---
join-lines
tidy
ellipsis
quotes
`,
  ],
  [
    `---
name: saml-linjer
kind: transform
description: Saml linjer, der er brudt midt i afsnittene
scope: document
---
join-lines
`,
    `---
name: join-lines
kind: transform
description: Join lines broken in the middle of paragraphs
scope: document
---
join-lines
`,
  ],
  [
    `---
name: liste
kind: transform
description: Lav linjerne til punkter
---
list bullets
`,
    `---
name: list
kind: transform
description: Turn the lines into bullets
---
list bullets
`,
  ],
  [
    `---
name: sorter
kind: transform
description: Sorter linjerne alfabetisk
---
sort
`,
    `---
name: sort
kind: transform
description: Sort the lines alphabetically
---
sort
`,
  ],
  [
    `---
name: citat
kind: transform
description: Sæt citationstegn om
---
quotes around
`,
    `---
name: quote
kind: transform
description: Put quotation marks around
---
quotes around
`,
  ],
  [
    `---
name: tjek
kind: check
description: Huller, navne og tal, der ikke stemmer, og gentagelser
scope: document
---
builtin: all
`,
    `---
name: check
kind: check
description: Gaps, names and figures that differ, and repetitions
scope: document
---
builtin: all
`,
  ],
  [
    `---
name: nylæser
kind: ai
description: Hvor falder en ny læser af?
scope: document
output: findings
---
Læs teksten som en, der aldrig har hørt om emnet. Peg på de steder, hvor et fagord, en forkortelse eller en forudsætning ikke er forklaret. Skriv for hvert sted, hvad læseren mangler at vide. Foreslå ikke en ny formulering.
`,
    `---
name: newreader
kind: ai
description: Where does a new reader get lost?
scope: document
output: findings
---
Read the text as someone who has never heard of the subject. Point to the places where a technical term, an abbreviation or an assumption is not explained. For each place, say what the reader needs to know. Do not suggest new wording.
`,
  ],
  [
    `---
name: redaktør
kind: ai
description: Spørgsmålene, en kritisk redaktør ville stille
scope: document
output: questions
---
Du er en kritisk, venlig redaktør. Stil de spørgsmål, teksten ikke svarer på: hvad mangler, hvilke påstande står uden belæg, og hvad en skeptisk læser vil sidde tilbage med. Stil kun spørgsmål. Foreslå ikke tekst.
`,
    `---
name: editor
kind: ai
description: The questions a critical editor would ask
scope: document
output: questions
---
You are a critical, kind editor. Ask the questions the text does not answer: what is missing, which claims have nothing to back them, and what a sceptical reader will be left wondering. Only ask questions. Do not suggest text.
`,
  ],
  [
    `---
name: argument
kind: ai
description: Påstande uden belæg og de antagelser, argumentet hviler på
scope: document
output: findings
---
Gennemgå tekstens argumentation. Find hovedpåstanden og de vigtigste delpåstande. Peg ordret på hver påstand, der står uden belæg, og skriv kort, hvad der mangler. Peg på hver påstand med belæg, og skriv den underforståede antagelse (hjemlen), der skal holde, for at belægget støtter påstanden. Skriv den som et spørgsmål på formen »Hvis …, så …?«. Peg på cirkelslutninger og andre fejlslutninger, men kun når de er tydelige. Højst 8 fund, de vigtigste først. Spørg i stedet for at dømme. Foreslå ikke ny tekst.
`,
    `---
name: argument
kind: ai
description: Claims without support and the assumptions the argument rests on
scope: document
output: findings
---
Go through the text's argument. Find the main claim and the most important sub-claims. Point, word for word, to every claim that has nothing to back it, and say briefly what is missing. Point to every claim that is backed, and state the unstated assumption (the warrant) that must hold for the backing to support the claim. Phrase it as a question in the form "If …, then …?". Point to circular reasoning and other fallacies, but only when they are clear. At most 8 findings, the most important first. Ask rather than judge. Do not suggest new text.
`,
  ],
  [
    `---
name: modargument
kind: ai
description: Modargumenter, teksten ikke tager stilling til
scope: document
output: questions
---
Find de stærkeste modargumenter, teksten ikke tager stilling til. Stil hvert af dem som det spørgsmål, en kritisk og velinformeret læser ville stille. Højst 5, de stærkeste først. Stil kun spørgsmål. Foreslå ikke tekst.
`,
    `---
name: counter
kind: ai
description: Counter-arguments the text does not address
scope: document
output: questions
---
Find the strongest counter-arguments the text does not address. Phrase each as the question a critical, well-informed reader would ask. At most 5, the strongest first. Only ask questions. Do not suggest text.
`,
  ],
  [
    `---
name: halver
kind: ai
description: Peg på det, der kan undværes, til halv længde
scope: document
output: findings
---
Teksten skal ned på cirka den halve længde. Udpeg ordret de sætninger og afsnit, der bedst kan undværes, uden at teksten mister sin pointe, sine vigtigste argumenter eller sin sammenhæng. Omskriv intet.
`,
    `---
name: half
kind: ai
description: Point to what can go to reach half the length
scope: document
output: findings
---
The text must be cut to roughly half its length. Mark, word for word, the sentences and paragraphs that can best be left out without the text losing its point, its main arguments or its coherence. Rewrite nothing.
`,
  ],
];
